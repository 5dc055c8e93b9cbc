// SPDX-License-Identifier: MIT
// The nl80211 link's message handlers fed a stream of netlink messages, as
// libnl's receive path hands them over (each message copied to a buffer of
// exactly its length). A run of messages flagged NLM_F_MULTI is one dump
// (wiphy parts and interfaces, by command), applied at its end; any other
// message is an event (controller or nl80211, by type). Every input starts
// from an empty table; afterwards the table must be sound: the count of
// valid wiphys right, names terminated, no band over its limits.
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../fake/fake_platform.h"
#include "wlanif/nl80211_link.h"
#include "wlcoord/state.h"

extern "C" void wl_radio_wrlock(void) {}
extern "C" void wl_radio_wrunlock(void) {}

namespace {

void reset_table()
{
    for (auto &w : wcs.wiphy)
        wc_free_wiphy_band(&w);
    memset(wcs.wiphy, 0, sizeof wcs.wiphy);
    wcs.wiphy_count = 0;
    fake_reset();
}

void check_table()
{
    int valid = 0;
    for (const auto &w : wcs.wiphy) {
        valid += w.valid == 1;
        if (strnlen(w.name, sizeof w.name) == sizeof w.name)
            __builtin_trap();
        int nb = 0;
        for (const wc_band_record *b = w.bands; b; b = b->next) {
            uint16_t ch, en;
            memcpy(&ch, b->data + 2, sizeof ch);
            memcpy(&en, b->data + 4, sizeof en);
            if (++nb > 8 || ch > 1024 || en > ch)
                __builtin_trap();
        }
        for (const auto &e : w.ifs)
            if (strnlen(e.name, sizeof e.name) == sizeof e.name)
                __builtin_trap();
    }
    if (valid != wcs.wiphy_count)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    reset_table();
    // nlmsg_ok and the messages' own fields want an aligned header.
    static uint8_t buf[256 * 1024 + 4];
    memcpy(buf, data, size);
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    int rem = (int)size;
    bool in_dump = false;
    for (; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
        nl_msg *m = nlmsg_convert(h);
        if (!m)
            break;
        bool part = h->nlmsg_flags & NLM_F_MULTI;
        if (part && !in_dump)
            wlnl::dump_begin();
        if (!part && in_dump)
            wlnl::dump_apply();
        in_dump = part;
        if (part) {
            const genlmsghdr *g = static_cast<const genlmsghdr *>(nlmsg_data(h));
            bool iface = h->nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN &&
                         g->cmd == NL80211_CMD_NEW_INTERFACE;
            (iface ? wlnl::on_if_part : wlnl::on_wiphy_part)(m, nullptr);
        } else if (h->nlmsg_type == GENL_ID_CTRL) {
            wlnl::on_event(m, nullptr);
        } else {
            wlnl::on_nl80211_event(m);
        }
        nlmsg_free(m);
    }
    if (in_dump)
        wlnl::dump_apply();
    wlnl::resync_now();
    check_table();
    reset_table();
    return 0;
}
