// SPDX-License-Identifier: MIT
// Both driver links fill the radio table through one writer: the same
// reports, handed to the simulated link as its driver's frames and to the
// nl80211 link as the kernel's events and dumps, must leave the same bytes
// in the table, and those bytes must be the sound ones: exact names (phy1
// is not phy12, wlan1 not wlan12), a removed slot that answers for no
// index and carries nothing over to the radio that takes it next.
//
// The links run against the recording fake platform and the daemon's own
// radio table, one after the other from an empty table.
#include <gtest/gtest.h>

#include <linux/nl80211.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "nl_msg.h"
#include "wlanif/frame.h"
#include "wlanif/link.h"
#include "wlanif/nl80211_link.h"
#include "wlcoord/state.h"

// The radio lock of the link (wlanif.cc in the library): one thread here.
extern "C" void wl_radio_wrlock(void) {}
extern "C" void wl_radio_wrunlock(void) {}

namespace {

using wct::Msg;

// What the driver reports, in words both links can be given.
enum Kind { WIPHY_NEW, WIPHY_DEL, IF_NEW, IF_DEL };
struct Report {
    Kind kind;
    const char *wiphy;
    int32_t index;
    const char *ifname;  // IF_NEW, IF_DEL
    uint32_t ifindex;
    bool bands;  // WIPHY_NEW: with the one 2.4 GHz band below
};

// The band as the nl80211 link decodes the nest that band_nest builds.
wlnl::band_data band_bytes()
{
    wlnl::band_data b = {};
    b.band = NL80211_BAND_2GHZ;
    b.caps = wlnl::CAP_HT;
    b.channels = 3;
    b.enabled = 2;
    b.widths = wlnl::W20 | wlnl::W40;
    b.freq_lo = 2412;
    b.freq_hi = 2484;
    b.ht_capa = 0x107e;
    return b;
}

void band_nest(Msg &m)
{
    m.nest(NL80211_ATTR_WIPHY_BANDS, [](Msg &bs) {
        bs.nest(NL80211_BAND_2GHZ, [](Msg &b) {
            b.u16(NL80211_BAND_ATTR_HT_CAPA, 0x107e);
            b.nest(NL80211_BAND_ATTR_FREQS, [](Msg &f) {
                f.nest(0, [](Msg &x) { x.u32(NL80211_FREQUENCY_ATTR_FREQ, 2412); });
                f.nest(1, [](Msg &x) { x.u32(NL80211_FREQUENCY_ATTR_FREQ, 2437); });
                f.nest(2, [](Msg &x) {
                    x.u32(NL80211_FREQUENCY_ATTR_FREQ, 2484).flag(NL80211_FREQUENCY_ATTR_DISABLED);
                });
            });
        });
    });
}

wlnl::if_data if_bytes(const Report &r)
{
    wlnl::if_data d = {};
    d.ifindex = r.ifindex;
    d.iftype = NL80211_IFTYPE_AP;
    d.mac[0] = 2;
    d.mac[5] = (uint8_t)r.ifindex;
    d.wiphy = (uint32_t)r.index;
    return d;
}

// ---- the simulated link: one frame per report ----

void sim_feed(const Report &r)
{
    uint8_t buf[512];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    switch (r.kind) {
    case WIPHY_NEW: {
        wcdl_begin(&w, WCDL_WIPHY_NEW, 0);
        wcdl_put_str(&w, WCDL_A_WIPHY_NAME, r.wiphy);
        wcdl_put_u32(&w, WCDL_A_WIPHY_INDEX, (uint32_t)r.index);
        if (r.bands) {
            size_t at = wcdl_nest_begin(&w, WCDL_A_BANDS);
            wlnl::band_data b = band_bytes();
            wcdl_put(&w, WCDL_A_BAND, &b, sizeof b);
            wcdl_nest_end(&w, at);
        }
        break;
    }
    case WIPHY_DEL:
        wcdl_begin(&w, WCDL_WIPHY_DEL, 0);
        wcdl_put_str(&w, WCDL_A_WIPHY_NAME, r.wiphy);
        break;
    case IF_NEW: {
        wcdl_begin(&w, WCDL_IF_NEW, 0);
        wcdl_put_u32(&w, WCDL_A_WIPHY_INDEX, (uint32_t)r.index);
        wcdl_put_str(&w, WCDL_A_IFNAME, r.ifname);
        wlnl::if_data d = if_bytes(r);
        wcdl_put(&w, WCDL_A_IF_DATA, &d, sizeof d);
        break;
    }
    case IF_DEL:
        wcdl_begin(&w, WCDL_IF_DEL, 0);
        wcdl_put_str(&w, WCDL_A_WIPHY_NAME, r.wiphy);
        wcdl_put_str(&w, WCDL_A_IFNAME, r.ifname);
        break;
    }
    ASSERT_EQ(wcdl_end(&w), 0);
    wlsim_handle_frame(buf, w.len);
}

// ---- the nl80211 link: the kernel's event, and for a new wiphy the dump
// that it asks for (of every wiphy reported so far) ----

struct Kernel {
    std::vector<Report> wiphys, ifaces;
};

void nl_event(uint8_t cmd, const std::function<void(Msg &)> &build)
{
    Msg m(cmd);
    build(m);
    nl_msg *r = m.received();
    wlnl::on_nl80211_event(r);
    nlmsg_free(r);
}

void nl_dump(const Kernel &k)
{
    wlnl::dump_begin();
    for (const Report &w : k.wiphys) {
        Msg m(NL80211_CMD_NEW_WIPHY);
        m.u32(NL80211_ATTR_WIPHY, (uint32_t)w.index).str(NL80211_ATTR_WIPHY_NAME, w.wiphy);
        if (w.bands)
            band_nest(m);
        nl_msg *r = m.received();
        wlnl::on_wiphy_part(r, nullptr);
        nlmsg_free(r);
    }
    for (const Report &i : k.ifaces) {
        Msg m(NL80211_CMD_NEW_INTERFACE);
        wlnl::if_data d = if_bytes(i);
        m.u32(NL80211_ATTR_IFINDEX, i.ifindex).str(NL80211_ATTR_IFNAME, i.ifname);
        m.u32(NL80211_ATTR_WIPHY, (uint32_t)i.index).u32(NL80211_ATTR_IFTYPE, d.iftype);
        m.raw(NL80211_ATTR_MAC, d.mac, 6);
        nl_msg *r = m.received();
        wlnl::on_if_part(r, nullptr);
        nlmsg_free(r);
    }
    ASSERT_EQ(wlnl::dump_apply(), 0);
}

void nl_feed(Kernel &k, const Report &r)
{
    auto drop = [](std::vector<Report> &v, auto pred) {
        for (size_t i = 0; i < v.size();)
            if (pred(v[i]))
                v.erase(v.begin() + (long)i);
            else
                i++;
    };
    switch (r.kind) {
    case WIPHY_NEW:
        k.wiphys.push_back(r);
        nl_event(NL80211_CMD_NEW_WIPHY, [&](Msg &m) {
            m.u32(NL80211_ATTR_WIPHY, (uint32_t)r.index).str(NL80211_ATTR_WIPHY_NAME, r.wiphy);
        });
        ASSERT_EQ(wlnl::link.resync, 1);
        nl_dump(k);
        wlnl::link.resync = 0;
        break;
    case WIPHY_DEL:
        drop(k.wiphys, [&](const Report &x) { return x.index == r.index; });
        drop(k.ifaces, [&](const Report &x) { return x.index == r.index; });
        nl_event(NL80211_CMD_DEL_WIPHY, [&](Msg &m) {
            m.u32(NL80211_ATTR_WIPHY, (uint32_t)r.index).str(NL80211_ATTR_WIPHY_NAME, r.wiphy);
        });
        break;
    case IF_NEW: {
        k.ifaces.push_back(r);
        wlnl::if_data d = if_bytes(r);
        nl_event(NL80211_CMD_NEW_INTERFACE, [&](Msg &m) {
            m.u32(NL80211_ATTR_WIPHY, (uint32_t)r.index).u32(NL80211_ATTR_IFINDEX, r.ifindex);
            m.str(NL80211_ATTR_IFNAME, r.ifname).u32(NL80211_ATTR_IFTYPE, d.iftype);
            m.raw(NL80211_ATTR_MAC, d.mac, 6);
        });
        // An interface of a wiphy the link does not hold asks for a dump,
        // which finds nothing new.
        wlnl::link.resync = 0;
        break;
    }
    case IF_DEL:
        drop(k.ifaces, [&](const Report &x) { return x.ifindex == r.ifindex; });
        nl_event(NL80211_CMD_DEL_INTERFACE, [&](Msg &m) {
            m.u32(NL80211_ATTR_WIPHY, (uint32_t)r.index).u32(NL80211_ATTR_IFINDEX, r.ifindex);
        });
        break;
    }
}

// ---- the table ----

void clear_table()
{
    for (auto &w : wcs.wiphy)
        wc_free_wiphy_band(&w);
    memset(wcs.wiphy, 0, sizeof wcs.wiphy);
    wcs.wiphy_count = 0;
}

// Every byte of the table, the band lists by their contents instead of
// their pointers.
std::string table_bytes()
{
    std::string t((const char *)&wcs.wiphy_count, sizeof wcs.wiphy_count);
    for (const auto &w : wcs.wiphy) {
        wc_wiphy_entry copy = w;
        copy.bands = nullptr;
        t.append((const char *)&copy, sizeof copy);
        for (const wc_band_record *b = w.bands; b; b = b->next)
            t.append("band").append((const char *)b->data, sizeof b->data);
        t.append("end");
    }
    return t;
}

// The table in words, for the reader of a failure and for the expected end.
std::string table_text()
{
    std::string t = "count=" + std::to_string(wcs.wiphy_count) + "\n";
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        const wc_wiphy_entry &w = wcs.wiphy[s];
        if (w.name[0] == '\0' && w.valid == 0)
            continue;
        int nb = 0;
        for (const wc_band_record *b = w.bands; b; b = b->next)
            nb++;
        t += std::to_string(s) + ": " + std::string(w.name, strnlen(w.name, sizeof w.name)) +
             " len=" + std::to_string(w.name_len) + " index=" + std::to_string(w.index) +
             " valid=" + std::to_string(w.valid) + " bands=" + std::to_string(nb) +
             " ifs=" + std::to_string(w.if_count);
        for (const auto &e : w.ifs)
            if (e.valid == 1)
                t += " " + std::string(e.name, strnlen(e.name, sizeof e.name)) + "/" +
                     std::to_string(e.data[0]);
        t += "\n";
    }
    return t;
}

TEST(BothLinks, SameReportsLeaveTheSameSoundTable)
{
    const Report script[] = {
        {WIPHY_NEW, "phy12", 12, nullptr, 0, true},
        {WIPHY_NEW, "phy1", 1, nullptr, 0, true},
        {IF_NEW, "phy12", 12, "wlan12", 12, false},
        {IF_NEW, "phy12", 12, "wlan1", 11, false},
        {IF_NEW, "phy1", 1, "wlan2", 2, false},
        // Only wlan1 goes, not wlan12 whose name it begins.
        {IF_DEL, "phy12", 12, "wlan1", 11, false},
        // Only phy1 goes, not phy12 in the slot before it.
        {WIPHY_DEL, "phy1", 1, nullptr, 0, false},
        // phy12 goes and phy3 takes its slot: without phy12's interfaces
        // or bands, with its own index.
        {WIPHY_DEL, "phy12", 12, nullptr, 0, false},
        {WIPHY_NEW, "phy3", 3, nullptr, 0, false},
        // A late report for the removed phy1 finds no wiphy: its slot no
        // longer answers for index 1.
        {IF_NEW, "phy1", 1, "wlan9", 9, false},
        {IF_NEW, "phy3", 3, "wlan3", 3, false},
    };
    std::vector<std::string> sim_steps, nl_steps;
    clear_table();
    for (const Report &r : script) {
        sim_feed(r);
        sim_steps.push_back(table_bytes());
    }
    const std::string sim_end = table_text();
    clear_table();
    Kernel k;
    for (const Report &r : script) {
        nl_feed(k, r);
        nl_steps.push_back(table_bytes());
    }
    const std::string nl_end = table_text();
    for (size_t i = 0; i < sim_steps.size(); i++)
        EXPECT_TRUE(sim_steps[i] == nl_steps[i]) << "tables differ after report " << i;
    EXPECT_EQ(sim_end, nl_end);
    EXPECT_EQ(nl_end, "count=1\n"
                      "0: phy3 len=5 index=3 valid=1 bands=0 ifs=1 wlan3/3\n"
                      "1: phy1 len=5 index=-1 valid=0 bands=0 ifs=0\n");
    clear_table();
}

} // namespace
