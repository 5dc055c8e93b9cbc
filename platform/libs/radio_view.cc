// SPDX-License-Identifier: MIT
// Radio-table snapshot for services (see platform/radio_view.h).
#include "libs_internal.h"
#include "platform/radio_view.h"
#include "platform/wlanif.h"

// The copy loop stores without a bounds check and relies on this equality.
static_assert(PLAT_RADIO_MAX == WC_MAX_WIPHY, "a snapshot holds the whole radio table");

void plat_radio_snapshot(plat_radio_view *v)
{
    v->count = 0;
    wlanif_radio_rdlock();
    for (const wc_wiphy_entry &w : wcs.wiphy) {
        // Invalid slots are skipped, so a position in the snapshot need not match the table slot.
        if (w.valid == 1)
            v->radio[v->count++] = plat_radio{w.index, w.if_count};
    }
    wlanif_radio_unlock();
}
