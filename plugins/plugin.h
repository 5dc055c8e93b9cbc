// SPDX-License-Identifier: MIT
// Common part of the sample service plug-ins.
//
// The plug-in contract in short (docs/plugins.md has the whole of it):
//
//  - A plug-in is one shared object with one exported symbol, its entry.
//    The daemon calls the entry on the service's own thread, once that
//    thread has set up its log, its message endpoint and its driver link.
//    The entry sets the service up and returns at once: 0 = ready.
//  - The entry registers the service's control handlers (svc_register_ops)
//    and its work on the service's loop (timers, fd watches). All of it
//    belongs to this thread: the platform removes it when the thread ends,
//    so nothing of a plug-in runs once it has been stopped and unloaded.
//  - The handlers run on the same thread, inside its loop: deinit on
//    CTRL_DEINIT (the platform then sends CTRL_DEINIT_DONE), reinit on
//    CTRL_REINIT, exit on CTRL_EXIT (the platform then ends the loop),
//    start on CTRL_START. A repeated deinit or reinit must be harmless.
//  - The radio table (wcs.wiphy) is read under wlanif_radio_rdlock(): copy
//    what you need, unlock, then compute.
//  - Driver payloads are netlink-style messages in buffers from
//    md_payload_alloc (plat_nl_build makes one), sent to service 0 with
//    md_send_driver_msg, which takes the buffer. The samples send the
//    platform's service report (plat_report), built that way.
//  - Everything the plug-in calls resolves from the running daemon when it
//    is loaded. No static or thread_local objects with destructors: the
//    plug-in must really unload on dlclose.
//
// Each sample includes this header once; it holds the state of the one
// service of that plug-in (plugin_self, its thread's) and the handlers
// shared by all samples. The samples differ in what they compute from the
// radio table (their `work`). Build flags that keep dlclose honest, and the
// plug-in's file unwritten, are in plugins/CMakeLists.txt.
#pragma once

#include <stdint.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "platform/nl_build.h"
#include "platform/period.h"
#include "platform/radio_view.h"
#include "platform/report.h"
#include "platform/svc.h"
#include "platform/wlanif.h"
#include "wlcoord/plugin.h"
#include "wlcoord/wlcoord.h"

// The entry: C linkage, the plug-in's only exported symbol, and the SDK's
// version note (wlcoord/plugin.h), as an out-of-tree plug-in defines it.
#define PLUGIN_ENTRY WLCOORD_PLUGIN_ENTRY

// No link measurements reach the samples: they plan for a nominal SNR.
constexpr int8_t PLUGIN_NOMINAL_SNR = 25;

// What a sample is: constant, in the part of the file that is read-only
// once relocated.
struct plugin {
    const char *name;   // log prefix, e.g. "pmlo"
    // Computes the service's two figures from a copy of the radio table;
    // they come in as 0.
    void (*work)(uint32_t id, const plat_radio_view *v, uint32_t figure[2]);
};

// The service's state. Everything of a plug-in runs on the service's own
// thread (the entry, the handlers, the timer), so the state is that
// thread's (trivially destructible, as the contract wants it): the C
// library keeps it with the thread's other data, not in a written page of
// the plug-in's file, and a restarted service begins afresh on its new
// thread.
struct plugin_state {
    const plugin *p;  // null while not attached
    uint32_t id;
    int timer;          // evloop timer handle, 0 while stopped
    plat_reporter rep;  // what was last reported to the driver
};

// With glibc, the initial-exec model: the state then lies in the static
// TLS block that pthread_create allocates with the thread, so a shortage
// fails the thread's creation, which the daemon handles, instead of the
// first use, where glibc's lazy allocation of a dlopen'ed module's TLS
// ends the whole process ("cannot allocate memory for thread-local
// data"). musl allocates every module's TLS with the thread (and at
// dlopen for the threads that exist), so its default model is sound.
#ifdef __GLIBC__
#define PLUGIN_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define PLUGIN_TLS_MODEL
#endif
static thread_local plugin_state plugin_self PLUGIN_TLS_MODEL;

// Radios of a view that carry at least one interface.
static inline uint32_t plugin_active_radios(const plat_radio_view *v)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < v->count; ++i)
        n += v->radio[i].if_count > 0;
    return n;
}

// Interfaces over all radios of a view.
static inline uint32_t plugin_interfaces(const plat_radio_view *v)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < v->count; ++i)
        n += v->radio[i].if_count > 0 ? (uint32_t)v->radio[i].if_count : 0;
    return n;
}

// The periodic work, on the service's loop: copy the radio table under its
// read lock, compute, and report to the driver when something changed (and
// now and then regardless, see plat_report).
static inline void plugin_tick(void *arg)
{
    plugin_state *s = static_cast<plugin_state *>(arg);
    plat_radio_view view;
    plat_radio_snapshot(&view);
    uint32_t figure[2] = {0, 0};
    s->p->work(s->id, &view, figure);
    plat_report(&s->rep, s->id, figure[0], figure[1]);
}

// Starts the periodic work every plat_period_ms() on the service's loop,
// unless the setting is 0 (no periodic work, no wake-ups) or it runs
// already. Returns 0, -1.
static inline int plugin_timer_start(plugin_state *s)
{
    uint32_t period = plat_period_ms();
    if (period > 0 && s->timer == 0) {
        s->rep = plat_reporter{};
        s->timer = evloopTimerAdd((int)s->id, period, period, plugin_tick, s);
        if (s->timer < 0) {
            s->timer = 0;
            Dbgf(wcs.dbg, s->id, 0, "%s: no periodic timer on loop %u", s->p->name, s->id);
            return -1;
        }
    }
    return 0;
}

static inline void plugin_timer_stop(plugin_state *s)
{
    if (s->timer > 0)
        evloopTimerDel((int)s->id, s->timer);
    s->timer = 0;
}

// Control handlers (svc.h), run on the service's thread. Each logs its
// event at level 2 as "<name>: <event>".
static inline void plugin_on_start(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "%s: start", plugin_self.p->name);
}

static inline int plugin_on_deinit(uint32_t id)
{
    // A repeated CTRL_DEINIT finds the work stopped already: harmless.
    Dbgf(wcs.dbg, id, 2, "%s: deinit%s", plugin_self.p->name,
         plugin_self.timer > 0 ? "" : " (already idle)");
    plugin_timer_stop(&plugin_self);
    return 0;
}

static inline int plugin_on_reinit(uint32_t id)
{
    // A repeated CTRL_REINIT finds the work running: nothing is added.
    Dbgf(wcs.dbg, id, 2, "%s: reinit", plugin_self.p->name);
    return plugin_timer_start(&plugin_self);
}

static inline void plugin_on_exit(uint32_t id)
{
    // The platform ends the loop after this returns, and drops whatever
    // this thread registered; stopping the timer here just says so.
    Dbgf(wcs.dbg, id, 2, "%s: exit", plugin_self.p->name);
    plugin_timer_stop(&plugin_self);
}

static const svc_ops plugin_ops = {plugin_on_start, plugin_on_deinit, plugin_on_reinit,
                                   plugin_on_exit};

// What every entry does: registers the control handlers, then the periodic
// work, on the calling thread's loop `id`. Returns 0, or -1 with a log line.
static inline int plugin_attach(const plugin *p, uint32_t id)
{
    plugin_state *s = &plugin_self;
    *s = plugin_state{p, id, 0, {}};
    if (svc_register_ops(id, &plugin_ops) != 0) {
        Dbgf(wcs.dbg, id, 0, "%s: control handlers of service %u not registered", p->name, id);
        return -1;
    }
    if (plugin_timer_start(s) != 0)
        return -1;
    Dbgf(wcs.dbg, id, 1, "%s: service %u ready, %s", p->name, id,
         s->timer > 0 ? "periodic work on" : "periodic work off");
    return 0;
}
