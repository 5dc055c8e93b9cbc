// SPDX-License-Identifier: MIT
// A build without libubus (WLCOORD_WITH_UBUS=OFF, or AUTO where it is not
// found): no bus connection; the state hooks are told nothing to.
#include "ubus/ubus.h"

#include <stdlib.h>

#include "platform/dbg.h"

extern "C" {

void plat_ubus_start(void) {}
int plat_ubus_connected(void) { return 0; }
int plat_ubus_call(const char *, const char *, const char *, plat_ubus_done, void *) { return -1; }
void plat_ubus_thread_began(int) {}
void plat_ubus_loop_ready(int) {}
void plat_ubus_reinit_failed(int, int) {}
void plat_ubus_init_done(uint16_t, uint16_t) {}
void plat_ubus_watchdog_feed(void) {}

void plat_ubus_watchdog_start(void)
{
    if (getenv("WCR_PROCD_INSTANCE"))
        Dbgf(dbgModuleFind(0, "ubus"), 0, 0,
             "procd watchdog: this build has no ubus (WLCOORD_WITH_UBUS); WCR_PROCD_INSTANCE is "
             "not fed");
}

}  // extern "C"
