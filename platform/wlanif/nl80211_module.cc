// SPDX-License-Identifier: MIT
// The nl80211 link as a module of libwcplat (wcplat-nl80211.so), so that
// only a daemon that runs this link maps the netlink library: libwcplat's
// wlanif_init loads it when it chooses nl80211 (nl80211_load.cc).
//
// The link's sources call the radio lock and the table's writer by name,
// as they do when the host tests and the fuzz target link them with
// radios.cc; in the module those calls go to libwcplat's own through the
// table it hands over, since libwcplat does not export them.
#include <string.h>

#include "runtime/internal.h"
#include "wlanif/link.h"
#include "wlanif/nl80211_link.h"
#include "wlanif/radios.h"
#include "wlcoord/version.h"

namespace {

const wl_link_host *host;  // written once, before the link runs

}  // namespace

extern "C" {

void wl_radio_wrlock(void) { host->wrlock(); }
void wl_radio_wrunlock(void) { host->wrunlock(); }
int wlr_slot_of_index(int32_t index) { return host->slot_of_index(index); }
int wlr_wiphy_put(const char *name, int32_t index) { return host->wiphy_put(name, index); }
void wlr_wiphy_del(int s) { host->wiphy_del(s); }
int wlr_take_emptied(void) { return host->take_emptied(); }
int wlr_bands_set(int s, const void *bands, int n) { return host->bands_set(s, bands, n); }
int wlr_if_put(int s, const char *name, const uint8_t *data) { return host->if_put(s, name, data); }
void wlr_if_del(int s, const char *name) { host->if_del(s, name); }
int evloop_runner_timer_add(int id, uint32_t delay_ms, evloop_timer_cb cb, void *arg)
{
    return host->runner_timer_add(id, delay_ms, cb, arg);
}

__attribute__((visibility("default"))) const wl_link_ops *wl_nl80211_open(const wl_link_host *h)
{
    // The table's layout and the calls' meaning are those of this build.
    if (!h || !h->version || strcmp(h->version, WLCOORD_VERSION) != 0)
        return nullptr;
    host = h;
    return &wlnl::link_ops;
}

}  // extern "C"
