// SPDX-License-Identifier: MIT
// The nl80211 link's message handlers (internal to libwcplat): what the
// link does with one message as libnl hands it to a callback, without the
// sockets. nl80211.cc runs them from its dumps and its event socket; the
// host tests and the fuzz target link nl80211.cc against the recording fake
// platform and feed them crafted messages.
#ifndef PLATFORM_WLANIF_NL80211_MSG_H
#define PLATFORM_WLANIF_NL80211_MSG_H

#include <stdint.h>

struct nl_msg;

namespace wlnl {

// One part of the wiphy dump (split: several parts per wiphy, merged) and
// one interface of the interface dump; both collect into the dump begun by
// dump_begin.
int on_wiphy_part(nl_msg *msg, void *arg);
int on_if_part(nl_msg *msg, void *arg);
void dump_begin();
// Reconciles the table with the dump collected. A dump that held a
// malformed message is not used: -1, the table left as it was.
int dump_apply();

// A message of the event socket: nl80211's config group or the generic
// netlink controller (by message type), and the two handlers it picks.
int on_event(nl_msg *msg, void *arg);
void on_ctrl_event(nl_msg *msg);
void on_nl80211_event(nl_msg *msg);
// The end of a batch of events: the dump they asked for, if any.
void resync_now();

struct link_state {
    int family;    // nl80211 family id, 0 while absent
    int resync;    // a full dump is due after the current batch
    uint64_t bad;  // malformed messages so far
};
link_state state();

}  // namespace wlnl

#endif
