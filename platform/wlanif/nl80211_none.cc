// SPDX-License-Identifier: MIT
// Wi-Fi interface library built without a netlink library: no nl80211
// link, the simulated link only (WLCOORD_WITH_NL80211=OFF, or no libnl-genl
// or libnl-tiny found).
#include "wlanif/link.h"

extern "C" {

const int wl_nl80211_built = 0;

const wl_link_ops *wl_nl80211_load(void) { return nullptr; }

}  // extern "C"
