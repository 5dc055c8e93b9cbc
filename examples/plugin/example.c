/* SPDX-License-Identifier: MIT */
/* A minimal out-of-tree service plug-in: the P-MLO service (libpmlo.so,
 * entry pmlo_service_init). It registers its control handlers and counts,
 * every period, the radios the driver reports; nothing more. Build it with
 * the CMakeLists.txt (find_package(wlcoord)) or the Makefile (pkg-config
 * wlcoord-plugin) of this folder. */
#define _GNU_SOURCE
#include <stdint.h>
#include <unistd.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/libs.h"
#include "platform/svc.h"
#include "wlcoord/plugin.h"

/* State of the one service, touched only on its own thread. */
static uint32_t example_id;
static int example_timer;

static void example_tick(void *arg)
{
    (void)arg;
    plat_radio_view v;
    plat_radio_snapshot(&v);
    Dbgf(wcs.dbg, example_id, 3, "example: %u radios", (unsigned)v.count);
}

/* Periodic work only while the driver is there; plat_period_ms() 0 means
 * none at all. */
static int example_start_timer(void)
{
    uint32_t period = plat_period_ms();
    if (period == 0 || example_timer > 0)
        return 0;
    example_timer = evloopTimerAdd((int)example_id, period, period, example_tick, 0);
    if (example_timer < 0) {
        example_timer = 0;
        return -1;
    }
    return 0;
}

static int example_deinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "example: deinit");
    if (example_timer > 0)
        evloopTimerDel((int)id, example_timer);
    example_timer = 0;
    return 0;
}

static int example_reinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "example: reinit");
    return example_start_timer();
}

static void example_exit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "example: exit");
}

static const svc_ops example_ops = {0, example_deinit, example_reinit, example_exit};

WLCOORD_PLUGIN_ENTRY int pmlo_service_init(uint32_t id)
{
    example_id = id;
    example_timer = 0;
    if (svc_register_ops(id, &example_ops) != 0)
        return -1;
    Dbgf(wcs.dbg, id, 1, "example: entry of service %u on thread %d (SDK %s)", (unsigned)id,
         (int)gettid(), WLCOORD_VERSION);
    return example_start_timer();
}
