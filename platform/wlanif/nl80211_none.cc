// SPDX-License-Identifier: MIT
// Wi-Fi interface library built without libnl-genl: no nl80211 link, the
// simulated link only (WLCOORD_WITH_NL80211=OFF, or libnl-genl not found).
#include "wlanif/link.h"

extern "C" {
int wlnl_built(void) { return 0; }
int wlnl_family_present(void) { return 0; }
int wlnl_init(void) { return -1; }
int wlnl_send(uint32_t, uint32_t, const void *, size_t) { return -1; }
int wlnl_reset_handshake(void) { return -1; }
size_t wlnl_describe(char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    return 0;
}
}
