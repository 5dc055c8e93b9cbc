// SPDX-License-Identifier: MIT
// Wi-Fi interface library: the main thread's link to the driver.
//
// Two links fill the same table of operations (link.h): the simulated one
// (sim.cc, spoken by wlcoord-drvsim) and nl80211 (nl80211.cc, the kernel's
// cfg80211, in a module of its own that is loaded only when chosen).
// wlanif_init chooses one, once, and every public call below goes through
// its table. A build with the nl80211 link uses it unless
// WCR_DRIVER_LINK=sim asks for the simulated one (the demo, the tests and
// the benchmarks do).
//
// Thread safety: the choice is written once, before any other thread can
// ask for it; the radio lock is a reader-writer lock (readers: services and
// the shell; writer: the link, on the main thread).
#include "platform/wlanif.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "platform/dbg.h"
#include "platform/libs.h"
#include "platform/md.h"
#include "runtime/gen.h"
#include "wlanif/frame.h"
#include "wlanif/link.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

#define WL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace {

pthread_mutex_t init_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t radio_lock = PTHREAD_RWLOCK_INITIALIZER;
const wl_link_ops *chosen;  // written once by wlanif_init, under init_mu
uint64_t n_drop_bad;        // payloads refused before reaching a link

uint64_t count(uint64_t *c) { return __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }

// Service threads that opened their view of the link, by generation token.
uint64_t views[WC_MAX_SERVICES];
pthread_once_t views_once = PTHREAD_ONCE_INIT;

void views_on_exit(int id, uint64_t token)
{
    if (id < 0 || id >= WC_MAX_SERVICES)
        return;
    uint64_t expect = token;
    __atomic_compare_exchange_n(&views[id], &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void views_register() { gen_on_thread_exit(views_on_exit); }

// WCR_DRIVER_LINK=nl80211|sim; without it nl80211 when this build has it,
// whether or not the kernel offers it yet: a real access point often loads
// its Wi-Fi modules after its early daemons, and the link waits for them.
// The nl80211 link is a module loaded only now that it is chosen; null when
// it cannot be (said at level 0).
const wl_link_ops *choose_link()
{
    static const char fn[] = "wlanif_init";
    const char *v = getenv("WCR_DRIVER_LINK");
    bool nl = wl_nl80211_built;
    const char *why = nl ? "the default" : "no nl80211 in this build";
    if (v && strcmp(v, "sim") == 0) {
        nl = false;
        why = "WCR_DRIVER_LINK";
    } else if (v && strcmp(v, "nl80211") == 0) {
        if (nl)
            why = "WCR_DRIVER_LINK";
        else
            WL_LOG(0, "%s: this build has no nl80211 link, the simulated link is used", fn);
    } else if (v && *v) {
        WL_LOG(0, "%s: WCR_DRIVER_LINK=%s is neither nl80211 nor sim, the default applies", fn, v);
    }
    const wl_link_ops *l = nl ? wl_nl80211_load() : &wl_link_sim;
    if (l)
        WL_LOG(1, "%s: driver link %s (%s)", fn, l->name, why);
    return l;
}

}  // namespace

extern "C" {

void wl_radio_wrlock(void) { pthread_rwlock_wrlock(&radio_lock); }

void wl_radio_wrunlock(void) { pthread_rwlock_unlock(&radio_lock); }

const wl_link_ops *wl_link(void) { return __atomic_load_n(&chosen, __ATOMIC_ACQUIRE); }

int wlanif_init(void)
{
    static const char fn[] = "wlanif_init";
    if (plat_fail(fn, 0))
        return -1;
    pthread_mutex_lock(&init_mu);
    const wl_link_ops *l = wl_link();
    if (l) {
        pthread_mutex_unlock(&init_mu);
        return 0;
    }
    wlanif_radio_menu_init();
    l = choose_link();
    if (!l) {
        pthread_mutex_unlock(&init_mu);
        return -1;
    }
    __atomic_store_n(&chosen, l, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&init_mu);
    return l->init();
}

int wlanif_service_init(uint32_t id)
{
    static const char fn[] = "wlanif_service_init";
    if (id < 1 || id >= WC_MAX_SERVICES) {
        WL_LOG(0, "%s: no service %u", fn, id);
        return -1;
    }
    if (plat_fail(fn, (int)id))
        return -1;
    pthread_once(&views_once, views_register);
    __atomic_store_n(&views[id], gen_thread_token(), __ATOMIC_RELEASE);
    Dbgf(wcs.dbg, id, 2, "%s: service %u uses the driver link of the main thread", fn, id);
    return 0;
}

int wlanif_send_service_nl_to_driver(uint32_t src, uint32_t value, void *payload)
{
    static const char fn[] = "wlanif_send_service_nl_to_driver";
    if (!payload) {
        WL_LOG(0, "%s: no payload from service %u", fn, src);
        count(&n_drop_bad);
        return -1;
    }
    const char *err = "";
    size_t nl = wcdl_check_service_nl(payload, md_payload_len(payload), &err);
    if (nl == 0 || nl > WCDL_MAX_PAYLOAD) {
        WL_LOG(0, "%s: payload of service %u value %u dropped: %s (%llu bad so far)", fn, src,
               value, nl ? "longer than a frame holds" : err,
               (unsigned long long)count(&n_drop_bad));
        return -1;
    }
    const wl_link_ops *l = wl_link();
    if (!l) {
        WL_LOG(0, "%s: no driver link yet, payload of service %u value %u dropped", fn, src, value);
        return -1;
    }
    return l->send(src, value, payload, nl);
}

int wlanif_reset_handshake(void)
{
    const wl_link_ops *l = wl_link();
    return l ? l->reset_handshake() : 0;
}

void wlanif_radio_rdlock(void) { pthread_rwlock_rdlock(&radio_lock); }

void wlanif_radio_unlock(void) { pthread_rwlock_unlock(&radio_lock); }

}  // extern "C"
