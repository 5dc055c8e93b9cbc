// SPDX-License-Identifier: MIT
// The daemon's records that the lookups and the platform name.
#include "wlcoord/service.h"
#include "platform/dbg.h"
#include "wlcoord/state.h"

wc_service_data service_data;
wc_state wcs;

// The radio table of the benchmark: one radio "phy0", index 0. Set from
// inside this object, whose own wcs the lookups read.
extern "C" __attribute__((visibility("default"))) void bench_state_setup(void)
{
    for (int s = 0; s < WC_MAX_WIPHY; ++s)
        wcs.wiphy[s].index = -1;
    __builtin_memcpy(wcs.wiphy[0].name, "phy0", 5);
    wcs.wiphy[0].index = 0;
    wcs.wiphy[0].valid = 1;
    wcs.dbg = dbgModuleFind(0, "wc_main");
    wcs.dbg->on = 1;
}
