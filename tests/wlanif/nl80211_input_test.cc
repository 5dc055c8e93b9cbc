// SPDX-License-Identifier: MIT
// The nl80211 link's handlers fed hostile messages, as the kernel side
// could send them: unknown attributes, attributes of the wrong length,
// truncated attributes, names longer than the table holds, broken band
// nests, events about radios the table does not know. The link is linked
// against the recording fake platform and the real radio table; every
// message is handed over the way libnl's receive path does (a buffer of
// exactly the message's length), so the ASan build sees any read past it.
//
// Each case starts from the same table (a dump of two wiphys with bands
// and interfaces), feeds one crafted message (an event, or a dump with one
// crafted part) and checks the level-0 line, whether a dump is asked for,
// and the table against a snapshot taken before.
#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "nl_msg.h"
#include "wlanif/link.h"
#include "wlanif/nl80211_link.h"
#include "wlcoord/state.h"

// The radio lock of the link (wlanif.cc in the library): one thread here.
extern "C" void wl_radio_wrlock(void) {}
extern "C" void wl_radio_wrunlock(void) {}

namespace {

using wct::bare_header;
using wct::FAMILY;
using wct::Msg;

// ---- the standard table: phy0 (index 0, two bands, wlan0) and phy1
// (index 1, one band, wlan1) ----

void wiphy_head(Msg &m, uint32_t idx, const char *name)
{
    m.u32(NL80211_ATTR_WIPHY, idx).str(NL80211_ATTR_WIPHY_NAME, name).u32(NL80211_ATTR_GENERATION, 9);
}

void freq(Msg &m, int i, uint32_t mhz, bool disabled = false)
{
    m.nest(i, [&](Msg &f) {
        f.u32(NL80211_FREQUENCY_ATTR_FREQ, mhz);
        if (disabled)
            f.flag(NL80211_FREQUENCY_ATTR_DISABLED);
    });
}

void band_24(Msg &m)
{
    m.nest(NL80211_BAND_2GHZ, [](Msg &b) {
        b.u16(NL80211_BAND_ATTR_HT_CAPA, 0x107e);
        b.nest(NL80211_BAND_ATTR_FREQS, [](Msg &f) {
            freq(f, 0, 2412);
            freq(f, 1, 2437);
            freq(f, 2, 2484, true);
        });
    });
}

void band_5(Msg &m)
{
    m.nest(NL80211_BAND_5GHZ, [](Msg &b) {
        b.u32(NL80211_BAND_ATTR_VHT_CAPA, 0x4);
        b.nest(NL80211_BAND_ATTR_FREQS, [](Msg &f) {
            freq(f, 0, 5180);
            freq(f, 1, 5825);
        });
    });
}

void vendor(Msg &m)
{
    nl80211_vendor_cmd_info c = {0x001374, 1};
    m.nest(NL80211_ATTR_VENDOR_DATA, [&](Msg &v) { v.raw(1, &c, sizeof c); });
}

void iface(Msg &m, uint32_t ifindex, const char *name, uint32_t wiphy, uint8_t last)
{
    m.u32(NL80211_ATTR_IFINDEX, ifindex).str(NL80211_ATTR_IFNAME, name).u32(NL80211_ATTR_WIPHY, wiphy);
    m.u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP).bytes(NL80211_ATTR_MAC, {2, 0, 0, 0, 0, last});
}

using Build = std::function<void(Msg &)>;

struct Part {
    bool wiphy;  // a part of the wiphy dump, else of the interface dump
    Build build;
};

// The dump that makes the standard table, in the kernel's order: wiphy
// parts (split), then interfaces.
std::vector<Part> standard_dump()
{
    return {
        {true, [](Msg &m) { wiphy_head(m, 0, "phy0"); }},
        {true, [](Msg &m) { wiphy_head(m, 0, "phy0"); m.nest(NL80211_ATTR_WIPHY_BANDS, band_24); }},
        {true, [](Msg &m) { wiphy_head(m, 0, "phy0"); m.nest(NL80211_ATTR_WIPHY_BANDS, band_5); }},
        {true, [](Msg &m) { wiphy_head(m, 0, "phy0"); vendor(m); }},
        {true, [](Msg &m) { wiphy_head(m, 1, "phy1"); m.nest(NL80211_ATTR_WIPHY_BANDS, band_24); }},
        {false, [](Msg &m) { iface(m, 3, "wlan0", 0, 0); }},
        {false, [](Msg &m) { iface(m, 4, "wlan1", 1, 1); }},
    };
}

int run_dump(const std::vector<Part> &parts)
{
    wlnl::dump_begin();
    for (const auto &p : parts) {
        Msg m(p.wiphy ? NL80211_CMD_NEW_WIPHY : NL80211_CMD_NEW_INTERFACE);
        p.build(m);
        nl_msg *r = m.received();
        if (p.wiphy)
            wlnl::on_wiphy_part(r, nullptr);
        else
            wlnl::on_if_part(r, nullptr);
        nlmsg_free(r);
    }
    return wlnl::dump_apply();
}

// The table as text: every slot ever used, its bands' bytes and its valid
// interfaces' names and bytes.
std::string snapshot()
{
    std::string s = "count=" + std::to_string(wcs.wiphy_count) + "\n";
    char hex[3];
    for (int i = 0; i < WC_MAX_WIPHY; i++) {
        const wc_wiphy_entry &w = wcs.wiphy[i];
        if (w.name[0] == '\0' && w.valid == 0)
            continue;
        s += "slot " + std::to_string(i) + " " + std::string(w.name, strnlen(w.name, sizeof w.name)) +
             " index=" + std::to_string(w.index) + " valid=" + std::to_string(w.valid) +
             " ifs=" + std::to_string(w.if_count) + "\n";
        for (const wc_band_record *b = w.bands; b; b = b->next) {
            s += "  band ";
            for (uint8_t c : b->data)
                snprintf(hex, sizeof hex, "%02x", c), s += hex;
            s += "\n";
        }
        for (const auto &e : w.ifs) {
            if (e.valid != 1)
                continue;
            s += "  if " + std::string(e.name, strnlen(e.name, sizeof e.name)) + " ";
            for (uint8_t c : e.data)
                snprintf(hex, sizeof hex, "%02x", c), s += hex;
            s += "\n";
        }
    }
    return s;
}

std::vector<std::string> level0()
{
    std::vector<std::string> out;
    for (const auto &l : fake_logs())
        if (l.level == 0)
            out.push_back(l.text);
    return out;
}

bool has_if(const char *name)
{
    for (const auto &w : wcs.wiphy)
        for (const auto &e : w.ifs)
            if (w.valid == 1 && e.valid == 1 && strcmp(e.name, name) == 0)
                return true;
    return false;
}

class Nl80211Input : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &w : wcs.wiphy)
            wc_free_wiphy_band(&w);
        memset(wcs.wiphy, 0, sizeof wcs.wiphy);
        wcs.wiphy_count = 0;
        run_dump(standard_dump());
        wlnl::resync_now(); // clears a dump asked for by an earlier case
        ASSERT_EQ(wcs.wiphy_count, 2);
        ASSERT_TRUE(has_if("wlan0") && has_if("wlan1"));
        before_ = snapshot();
        bad_ = wlnl::link.n_bad;
        fake_reset();
    }
    void TearDown() override
    {
        for (auto &w : wcs.wiphy)
            wc_free_wiphy_band(&w);
    }
    std::string before_;
    uint64_t bad_ = 0;
};

// What a case expects. `line`: a piece of the one level-0 line, or null
// when the message is accepted in silence. `same`: the table is as before.
// `check`: what an accepted message changed. `malformed`: the line is for
// a malformed message, counted as bad; else for an object left out of the
// table for its name, the rest of the message used.
struct Expect {
    const char *line;
    bool same;
    bool resync;
    std::function<bool()> check;
    bool malformed = true;
};

void expect(const Expect &x, const std::string &before, uint64_t bad_before)
{
    std::vector<std::string> l0 = level0();
    if (x.line) {
        EXPECT_FALSE(l0.empty()) << "no level-0 line";
        bool found = false;
        for (const auto &l : l0)
            found |= l.find(x.line) != std::string::npos;
        EXPECT_TRUE(found) << "level-0 lines:\n" << ::testing::PrintToString(l0);
        if (x.malformed) {
            EXPECT_GT(wlnl::link.n_bad, bad_before);
        } else {
            EXPECT_EQ(l0.size(), 1u) << ::testing::PrintToString(l0);
            EXPECT_EQ(wlnl::link.n_bad, bad_before);
        }
    } else {
        EXPECT_TRUE(l0.empty()) << ::testing::PrintToString(l0);
        EXPECT_EQ(wlnl::link.n_bad, bad_before);
    }
    if (x.same) {
        EXPECT_EQ(snapshot(), before);
    }
    if (x.check) {
        EXPECT_TRUE(x.check()) << snapshot();
    }
    EXPECT_EQ(wlnl::link.resync, x.resync ? 1 : 0);
    // What a malformed message said is not in the table: the next
    // handshake must dump. A name left out is the table's choice.
    EXPECT_EQ(wlnl::link.in_sync, x.line && x.malformed ? 0 : 1) << "in_sync";
}

// ---- events ----

struct EventCase {
    const char *name;
    uint8_t cmd;
    Build build;
    Expect x;
};

void new_if(Msg &m, uint32_t wiphy, uint32_t ifindex, const char *name)
{
    m.u32(NL80211_ATTR_WIPHY, wiphy).u32(NL80211_ATTR_IFINDEX, ifindex).str(NL80211_ATTR_IFNAME, name);
}

const char *const DROPPED = "event (command ";

TEST_F(Nl80211Input, Events)
{
    const EventCase cases[] = {
        {"unknown attributes are skipped", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) {
             m.u32(NL80211_ATTR_MAX + 1, 7).bytes(0x3ffe, {1, 2, 3});
             new_if(m, 1, 9, "wlan9");
             m.u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION).u32(NL80211_ATTR_GENERATION, 3);
         },
         {nullptr, false, false, [] { return has_if("wlan9"); }}},
        {"a name of 11 characters fits", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "wlan9abcdef"); },
         {nullptr, false, false, [] { return has_if("wlan9abcdef"); }}},
        {"wiphy index of 2 bytes", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) {
             m.bytes(NL80211_ATTR_WIPHY, {1, 0}).u32(NL80211_ATTR_IFINDEX, 9).str(NL80211_ATTR_IFNAME, "wlan9");
         },
         {DROPPED, true, false, nullptr}},
        {"ifindex of 8 bytes", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) {
             m.u32(NL80211_ATTR_WIPHY, 1).bytes(NL80211_ATTR_IFINDEX, {9, 0, 0, 0, 1, 0, 0, 0});
             m.str(NL80211_ATTR_IFNAME, "wlan9");
         },
         {DROPPED, true, false, nullptr}},
        {"MAC of 5 bytes", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "wlan9"); m.bytes(NL80211_ATTR_MAC, {2, 0, 0, 0, 9}); },
         {DROPPED, true, false, nullptr}},
        {"MAC of 7 bytes", NL80211_CMD_SET_INTERFACE,
         [](Msg &m) { new_if(m, 0, 3, "wlan0"); m.bytes(NL80211_ATTR_MAC, {2, 0, 0, 0, 9, 9, 9}); },
         {DROPPED, true, false, nullptr}},
        {"interface type of 2 bytes", NL80211_CMD_SET_INTERFACE,
         [](Msg &m) { new_if(m, 0, 3, "wlan0"); m.bytes(NL80211_ATTR_IFTYPE, {2, 0}); },
         {DROPPED, true, false, nullptr}},
        // Names the kernel allows but the table cannot hold: the object
        // is left out, the table follows the kernel for the rest.
        {"a new interface named with 12 characters is left out", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "wlan9abcdefg"); },
         {"interface wlan9abcdefg (ifindex 9) left out: its name has 12 characters, the table "
          "holds 11", true, false, nullptr, false}},
        {"an interface renamed to 15 characters goes", NL80211_CMD_SET_INTERFACE,
         [](Msg &m) { new_if(m, 0, 3, "abcdefghijklmno"); },
         {"interface abcdefghijklmno (ifindex 3) left out", false, false,
          [] { return !has_if("wlan0") && has_if("wlan1") && wcs.wiphy_count == 2; }, false}},
        {"a name of 16 characters", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "abcdefghijklmnop"); },
         {DROPPED, true, false, nullptr}},
        {"a name without terminator", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) {
             m.u32(NL80211_ATTR_WIPHY, 1).u32(NL80211_ATTR_IFINDEX, 9).raw(NL80211_ATTR_IFNAME, "wlan9", 5);
         },
         {DROPPED, true, false, nullptr}},
        {"an empty name", NL80211_CMD_NEW_INTERFACE, [](Msg &m) { new_if(m, 1, 9, ""); },
         {DROPPED, true, false, nullptr}},
        {"an attribute that runs past the end", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "wlan9"); m.cut(NL80211_ATTR_IFTYPE, 4, 2); },
         {"truncated attribute", true, false, nullptr}},
        {"bytes after the last attribute", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 1, 9, "wlan9"); m.tail(3); },
         {"truncated attribute", true, false, nullptr}},
        {"interface of a wiphy not known: a dump", NL80211_CMD_NEW_INTERFACE,
         [](Msg &m) { new_if(m, 7, 9, "wlan9"); }, {nullptr, true, true, nullptr}},
        {"removal of a wiphy not known", NL80211_CMD_DEL_WIPHY,
         [](Msg &m) { wiphy_head(m, 7, "phy7"); }, {nullptr, true, false, nullptr}},
        {"removal of an interface not known", NL80211_CMD_DEL_INTERFACE,
         [](Msg &m) { new_if(m, 0, 77, "wlan77"); }, {nullptr, true, false, nullptr}},
        {"duplicate NEW_WIPHY: a dump, nothing else", NL80211_CMD_NEW_WIPHY,
         [](Msg &m) { wiphy_head(m, 0, "phy0"); }, {nullptr, true, true, nullptr}},
        {"NEW_WIPHY with a name of 64 characters: a dump", NL80211_CMD_NEW_WIPHY,
         [](Msg &m) { wiphy_head(m, 2, std::string(64, 'r').c_str()); },
         {nullptr, true, true, nullptr}},
        {"NEW_WIPHY with a name of 65 characters", NL80211_CMD_NEW_WIPHY,
         [](Msg &m) { wiphy_head(m, 2, std::string(65, 'r').c_str()); },
         {DROPPED, true, false, nullptr}},
        {"DEL_WIPHY with an index of 8 bytes", NL80211_CMD_DEL_WIPHY,
         [](Msg &m) { m.bytes(NL80211_ATTR_WIPHY, {0, 0, 0, 0, 1, 0, 0, 0}); },
         {DROPPED, true, false, nullptr}},
        {"DEL_INTERFACE with an ifindex of 2 bytes", NL80211_CMD_DEL_INTERFACE,
         [](Msg &m) { m.u32(NL80211_ATTR_WIPHY, 0).bytes(NL80211_ATTR_IFINDEX, {3, 0}); },
         {DROPPED, true, false, nullptr}},
        {"an unknown command is ignored", 250,
         [](Msg &m) { m.cut(NL80211_ATTR_WIPHY, 40, 0); }, {nullptr, true, false, nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Msg m(c.cmd);
        c.build(m);
        nl_msg *r = m.received();
        wlnl::on_nl80211_event(r);
        nlmsg_free(r);
        expect(c.x, before_, bad_);
        TearDown();
    }
}

// The generic netlink controller's notifications, and messages too short
// for a generic netlink header, through the event socket's dispatch.
TEST_F(Nl80211Input, ControllerAndShortMessages)
{
    struct Case {
        const char *name;
        std::function<nl_msg *()> make;
        void (*feed)(nl_msg *);
        Expect x;
    };
    auto ctrl = [](uint8_t cmd, const Build &b) {
        return [cmd, b] {
            Msg m(cmd, GENL_ID_CTRL);
            b(m);
            return m.received();
        };
    };
    auto ev = [](nl_msg *m) { wlnl::on_event(m, nullptr); };
    auto nl = [](nl_msg *m) { wlnl::on_nl80211_event(m); };
    const Case cases[] = {
        {"another family goes", ctrl(CTRL_CMD_DELFAMILY, [](Msg &m) {
             m.str(CTRL_ATTR_FAMILY_NAME, "nl802110").u16(CTRL_ATTR_FAMILY_ID, FAMILY);
         }), ev, {nullptr, true, false, nullptr}},
        {"family name without terminator", ctrl(CTRL_CMD_DELFAMILY, [](Msg &m) {
             m.raw(CTRL_ATTR_FAMILY_NAME, "nl80211", 7);
         }), ev, {"controller event (command 2) dropped", true, false, nullptr}},
        {"family name longer than a family name", ctrl(CTRL_CMD_DELFAMILY, [](Msg &m) {
             m.str(CTRL_ATTR_FAMILY_NAME, "nl80211nl80211nl80211");
         }), ev, {"controller event (command 2) dropped", true, false, nullptr}},
        {"family id of 4 bytes", ctrl(CTRL_CMD_DELFAMILY, [](Msg &m) {
             m.str(CTRL_ATTR_FAMILY_NAME, "nl80211").u32(CTRL_ATTR_FAMILY_ID, FAMILY);
         }), ev, {"controller event (command 2) dropped", true, false, nullptr}},
        {"truncated controller message", ctrl(CTRL_CMD_DELFAMILY, [](Msg &m) {
             m.cut(CTRL_ATTR_FAMILY_NAME, 12, 8);
         }), ev, {"truncated attribute", true, false, nullptr}},
        {"controller message of a bare header", [] { return bare_header(GENL_ID_CTRL, 16); }, ev,
         {"shorter than its generic netlink header", true, false, nullptr}},
        {"nl80211 message of a bare header", [] { return bare_header(FAMILY, 16); }, nl,
         {"shorter than its generic netlink header", true, false, nullptr}},
        {"nl80211 message of 18 bytes", [] { return bare_header(FAMILY, 18); }, nl,
         {"shorter than its generic netlink header", true, false, nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        nl_msg *m = c.make();
        c.feed(m);
        nlmsg_free(m);
        expect(c.x, before_, bad_);
        TearDown();
    }
}

// ---- dumps: the standard dump with one part crafted ----

struct DumpCase {
    const char *name;
    std::function<void(std::vector<Part> &)> craft;
    Expect x;
};

void replace(std::vector<Part> &d, size_t i, Build b) { d[i].build = std::move(b); }
void append(std::vector<Part> &d, bool wiphy, Build b) { d.insert(d.begin() + (wiphy ? 4 : 5), {wiphy, std::move(b)}); }

// A part of phy0's bands: one band nest built by `b`.
Build phy0_band(int band, const Build &b)
{
    return [band, b](Msg &m) {
        wiphy_head(m, 0, "phy0");
        m.nest(NL80211_ATTR_WIPHY_BANDS, [&](Msg &bs) { bs.nest(band, b); });
    };
}

Build phy0_freqs(const Build &f)
{
    return phy0_band(NL80211_BAND_2GHZ, [f](Msg &b) { b.nest(NL80211_BAND_ATTR_FREQS, f); });
}

const char *const DUMP_DROPPED = "dump dropped";

TEST_F(Nl80211Input, Dumps)
{
    const DumpCase cases[] = {
        {"the same dump again changes nothing", [](std::vector<Part> &) {},
         {nullptr, true, false, nullptr}},
        {"unknown attributes at every level are skipped",
         [](std::vector<Part> &d) {
             append(d, true, [](Msg &m) {
                 wiphy_head(m, 0, "phy0");
                 m.u32(NL80211_ATTR_MAX + 3, 1).bytes(0x3fff, {1});
             });
             replace(d, 1, [](Msg &m) {
                 wiphy_head(m, 0, "phy0");
                 m.nest(NL80211_ATTR_WIPHY_BANDS, [](Msg &bs) {
                     bs.nest(NL80211_BAND_2GHZ, [](Msg &b) {
                         b.u16(NL80211_BAND_ATTR_HT_CAPA, 0x107e).u32(NL80211_BAND_ATTR_MAX + 1, 5);
                         b.nest(NL80211_BAND_ATTR_FREQS, [](Msg &f) {
                             f.nest(0, [](Msg &x) { x.u32(NL80211_FREQUENCY_ATTR_FREQ, 2412).u32(NL80211_FREQUENCY_ATTR_MAX + 1, 1); });
                             freq(f, 1, 2437);
                             freq(f, 2, 2484, true);
                         });
                     });
                 });
             });
         },
         {nullptr, true, false, nullptr}},
        {"a vendor entry of another size is skipped",
         [](std::vector<Part> &d) {
             append(d, true, [](Msg &m) {
                 wiphy_head(m, 0, "phy0");
                 m.nest(NL80211_ATTR_VENDOR_DATA, [](Msg &v) { v.bytes(1, {1, 2, 3}); });
             });
         },
         {nullptr, true, false, nullptr}},
        {"a band number beyond a byte is skipped",
         [](std::vector<Part> &d) { append(d, true, phy0_band(300, [](Msg &b) { freq(b, 0, 900); })); },
         {nullptr, true, false, nullptr}},
        // phy1 renamed beyond what the table holds: it and its interface
        // go, phy0 stays as it was.
        {"wiphy renamed to 10 characters is left out",
         [](std::vector<Part> &d) { replace(d, 4, [](Msg &m) { wiphy_head(m, 1, "phy1234567"); }); },
         {"wiphy phy1234567 (index 1) left out: its name has 10 characters, the table holds 9",
          false, false,
          [] {
              return wcs.wiphy_count == 1 && wcs.wiphy[0].valid == 1 && wcs.wiphy[1].valid == 0 &&
                     has_if("wlan0") && !has_if("wlan1");
          },
          false}},
        {"wiphy name of 65 characters",
         [](std::vector<Part> &d) {
             replace(d, 4, [](Msg &m) { wiphy_head(m, 1, std::string(65, 'r').c_str()); });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"wiphy name without terminator",
         [](std::vector<Part> &d) {
             replace(d, 4, [](Msg &m) { m.u32(NL80211_ATTR_WIPHY, 1).raw(NL80211_ATTR_WIPHY_NAME, "phy1", 4); });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"wiphy index of 8 bytes",
         [](std::vector<Part> &d) {
             replace(d, 4, [](Msg &m) {
                 m.bytes(NL80211_ATTR_WIPHY, {1, 0, 0, 0, 0, 0, 0, 0}).str(NL80211_ATTR_WIPHY_NAME, "phy1");
             });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"wiphy index beyond what the table stores",
         [](std::vector<Part> &d) { append(d, true, [](Msg &m) { wiphy_head(m, 0xffffffffu, "phy9"); }); },
         {DUMP_DROPPED, true, false, nullptr}},
        {"one name for two wiphy indexes",
         [](std::vector<Part> &d) { append(d, true, [](Msg &m) { wiphy_head(m, 7, "phy1"); }); },
         {DUMP_DROPPED, true, false, nullptr}},
        {"one wiphy index under two names",
         [](std::vector<Part> &d) { append(d, true, [](Msg &m) { wiphy_head(m, 1, "phy7"); }); },
         {DUMP_DROPPED, true, false, nullptr}},
        {"a frequency of 2 bytes",
         [](std::vector<Part> &d) {
             append(d, true, phy0_freqs([](Msg &f) { f.nest(3, [](Msg &x) { x.u16(NL80211_FREQUENCY_ATTR_FREQ, 2467); }); }));
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"a frequency nest without a frequency",
         [](std::vector<Part> &d) {
             append(d, true, phy0_freqs([](Msg &f) { f.nest(3, [](Msg &x) { x.flag(NL80211_FREQUENCY_ATTR_DISABLED); }); }));
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"a frequency nest that runs past its band",
         [](std::vector<Part> &d) {
             append(d, true, phy0_freqs([](Msg &f) { freq(f, 3, 2467); f.cut(4, 12, 4); }));
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"a band nest that runs past the bands",
         [](std::vector<Part> &d) {
             append(d, true, [](Msg &m) {
                 wiphy_head(m, 0, "phy0");
                 m.nest(NL80211_ATTR_WIPHY_BANDS, [](Msg &bs) { bs.cut(NL80211_BAND_6GHZ, 40, 8); });
             });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"HT capabilities of 4 bytes",
         [](std::vector<Part> &d) {
             append(d, true, phy0_band(NL80211_BAND_2GHZ, [](Msg &b) { b.u32(NL80211_BAND_ATTR_HT_CAPA, 1); }));
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"broken interface-type data",
         [](std::vector<Part> &d) {
             append(d, true, phy0_band(NL80211_BAND_2GHZ, [](Msg &b) {
                 b.nest(NL80211_BAND_ATTR_IFTYPE_DATA, [](Msg &t) { t.tail(2); });
             }));
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"truncated vendor data",
         [](std::vector<Part> &d) {
             append(d, true, [](Msg &m) {
                 wiphy_head(m, 0, "phy0");
                 m.nest(NL80211_ATTR_VENDOR_DATA, [](Msg &v) { v.cut(1, 8, 4); });
             });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        // The standard dump has channels 0 to 2 of this band.
        {"1024 channels in a band fit",
         [](std::vector<Part> &d) {
             append(d, true, phy0_freqs([](Msg &f) {
                 for (int i = 3; i < 1024; i++)
                     freq(f, i, 2400 + (uint32_t)i % 80);
             }));
         },
         {nullptr, false, false, [] {
              uint16_t n;
              memcpy(&n, wcs.wiphy[0].bands->data + 2, sizeof n);
              return n == 1024;
          }}},
        {"more channels in a band than any band has",
         [](std::vector<Part> &d) { append(d, true, phy0_freqs([](Msg &f) { freq(f, 1024, 2400); })); },
         {DUMP_DROPPED, true, false, nullptr}},
        // A dump the kernel resumed after the wiphy list changed sends
        // parts again: merged, not added up.
        {"a band part sent again is merged",
         [](std::vector<Part> &d) { d.insert(d.begin() + 3, d[1]); d.insert(d.begin() + 6, d[1]); },
         {nullptr, true, false, nullptr}},
        {"59 channels sent 20 times are 59 channels",
         [](std::vector<Part> &d) {
             for (int k = 0; k < 20; k++)
                 append(d, true, phy0_band(NL80211_BAND_6GHZ, [](Msg &b) {
                     b.nest(NL80211_BAND_ATTR_FREQS, [](Msg &f) {
                         for (int i = 0; i < 59; i++)
                             freq(f, i, 5955 + 20 * (uint32_t)i);
                     });
                 }));
         },
         {nullptr, false, false, [] {
              const wc_band_record *b = wcs.wiphy[0].bands;
              for (int i = 0; i < 2 && b; i++)
                  b = b->next;
              if (!b)
                  return false;
              uint16_t n, on;
              memcpy(&n, b->data + 2, sizeof n);
              memcpy(&on, b->data + 4, sizeof on);
              return b->data[0] == NL80211_BAND_6GHZ && n == 59 && on == 59 && !b->next;
          }}},
        {"an interface sent again is merged",
         [](std::vector<Part> &d) { append(d, false, [](Msg &m) { iface(m, 3, "wlan0", 0, 0); }); },
         {nullptr, true, false, nullptr}},
        {"interface with a MAC of 5 bytes",
         [](std::vector<Part> &d) {
             replace(d, 5, [](Msg &m) {
                 m.u32(NL80211_ATTR_IFINDEX, 3).str(NL80211_ATTR_IFNAME, "wlan0").u32(NL80211_ATTR_WIPHY, 0);
                 m.bytes(NL80211_ATTR_MAC, {2, 0, 0, 0, 0});
             });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"interface with an ifindex of 8 bytes",
         [](std::vector<Part> &d) {
             replace(d, 5, [](Msg &m) {
                 m.bytes(NL80211_ATTR_IFINDEX, {3, 0, 0, 0, 0, 0, 0, 0}).str(NL80211_ATTR_IFNAME, "wlan0");
                 m.u32(NL80211_ATTR_WIPHY, 0).u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP);
                 m.bytes(NL80211_ATTR_MAC, {2, 0, 0, 0, 0, 0});
             });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"interface renamed to 12 characters is left out",
         [](std::vector<Part> &d) { replace(d, 6, [](Msg &m) { iface(m, 4, "wlan1abcdefg", 1, 1); }); },
         {"interface wlan1abcdefg (ifindex 4) left out", false, false,
          [] { return wcs.wiphy_count == 2 && has_if("wlan0") && !has_if("wlan1"); }, false}},
        {"interface name of 16 characters",
         [](std::vector<Part> &d) {
             replace(d, 6, [](Msg &m) { iface(m, 4, "abcdefghijklmnop", 1, 1); });
         },
         {DUMP_DROPPED, true, false, nullptr}},
        {"one ifindex under two names",
         [](std::vector<Part> &d) { append(d, false, [](Msg &m) { iface(m, 3, "wlan7", 1, 7); }); },
         {DUMP_DROPPED, true, false, nullptr}},
        {"one interface name for two ifindexes",
         [](std::vector<Part> &d) { append(d, false, [](Msg &m) { iface(m, 7, "wlan1", 0, 7); }); },
         {DUMP_DROPPED, true, false, nullptr}},
        {"interface part that runs past the end",
         [](std::vector<Part> &d) {
             replace(d, 6, [](Msg &m) { iface(m, 4, "wlan1", 1, 1); m.cut(NL80211_ATTR_IFTYPE, 4, 1); });
         },
         {DUMP_DROPPED, true, false, nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<Part> d = standard_dump();
        c.craft(d);
        run_dump(d);
        expect(c.x, before_, bad_);
        TearDown();
    }
}

// A short message as a dump part: no read past it, and the dump not used.
TEST_F(Nl80211Input, ShortDumpPart)
{
    for (uint32_t len : {16u, 19u}) {
        SCOPED_TRACE(len);
        SetUp();
        wlnl::dump_begin();
        for (const auto &p : standard_dump()) {
            Msg m(p.wiphy ? NL80211_CMD_NEW_WIPHY : NL80211_CMD_NEW_INTERFACE);
            p.build(m);
            nl_msg *r = m.received();
            (p.wiphy ? wlnl::on_wiphy_part : wlnl::on_if_part)(r, nullptr);
            nlmsg_free(r);
        }
        nl_msg *s = bare_header(FAMILY, len);
        wlnl::on_wiphy_part(s, nullptr);
        nlmsg_free(s);
        s = bare_header(FAMILY, len);
        wlnl::on_if_part(s, nullptr);
        nlmsg_free(s);
        wlnl::dump_apply();
        expect({DUMP_DROPPED, true, false, nullptr}, before_, bad_);
        TearDown();
    }
}

} // namespace

// ---- names the table cannot hold, and many malformed messages ----

namespace {

// phy1 (its one part, index 4 of the standard dump) under `name`, with its
// band.
void rename_phy1(std::vector<Part> &d, const char *name)
{
    std::string n = name;
    replace(d, 4, [n](Msg &m) { wiphy_head(m, 1, n.c_str()); m.nest(NL80211_ATTR_WIPHY_BANDS, band_24); });
}

size_t level0_count(const char *piece)
{
    size_t n = 0;
    for (const auto &l : level0())
        n += l.find(piece) != std::string::npos;
    return n;
}

bool has_wiphy(const char *name, int32_t index)
{
    for (const auto &w : wcs.wiphy)
        if (w.valid == 1 && w.index == index && strcmp(w.name, name) == 0)
            return true;
    return false;
}

} // namespace

// A wiphy renamed beyond the 9 characters the table holds, an interface
// of 15 characters: each is left out with one line, once per object and
// name, and every other radio and interface follows the kernel, a new
// radio included.
TEST_F(Nl80211Input, ALongNameLeavesOnlyItsObjectOut)
{
    auto with_long = [](const char *phy1) {
        std::vector<Part> d = standard_dump();
        rename_phy1(d, phy1);
        append(d, true, [](Msg &m) { wiphy_head(m, 2, "phy2"); m.nest(NL80211_ATTR_WIPHY_BANDS, band_5); });
        append(d, false, [](Msg &m) { iface(m, 5, "wlan2", 2, 5); });
        append(d, false, [](Msg &m) { iface(m, 8, "abcdefghijklmno", 0, 8); });
        return d;
    };
    const char *const wiphy_line = "wiphy radio5ghz0-abcdefg (index 1) left out";
    const char *const if_line = "interface abcdefghijklmno (ifindex 8) left out";
    run_dump(with_long("radio5ghz0-abcdefg"));
    EXPECT_TRUE(has_wiphy("phy0", 0) && has_wiphy("phy2", 2) && !has_wiphy("phy1", 1)) << snapshot();
    EXPECT_TRUE(has_if("wlan0") && has_if("wlan2") && !has_if("wlan1")) << snapshot();
    EXPECT_EQ(wcs.wiphy_count, 2);
    EXPECT_EQ(level0_count(wiphy_line), 1u);
    EXPECT_EQ(level0_count(if_line), 1u);
    EXPECT_EQ(level0().size(), 2u) << ::testing::PrintToString(level0());
    EXPECT_EQ(wlnl::link.n_bad, bad_);

    // The same names again: not a word more.
    run_dump(with_long("radio5ghz0-abcdefg"));
    run_dump(with_long("radio5ghz0-abcdefg"));
    EXPECT_EQ(level0().size(), 2u) << ::testing::PrintToString(level0());

    // Another long name of the same radio is told; so is the long name
    // again once the radio was back under a name that fits.
    run_dump(with_long("radio5ghz0-abcdefgh"));
    EXPECT_EQ(level0_count("wiphy radio5ghz0-abcdefgh (index 1) left out"), 1u);
    std::vector<Part> back = with_long("phy1");
    run_dump(back);
    EXPECT_TRUE(has_wiphy("phy1", 1) && has_if("wlan1")) << snapshot();
    run_dump(with_long("radio5ghz0-abcdefg"));
    EXPECT_EQ(level0_count(wiphy_line), 2u);
    EXPECT_EQ(level0_count(if_line), 1u);
    EXPECT_EQ(wlnl::link.n_bad, bad_);
}

// Malformed messages are all counted, but their lines are bounded per
// event (a dump, a batch of notifications), with one line for the rest.
TEST_F(Nl80211Input, MalformedLinesAreBoundedPerEvent)
{
    const int n = 50;
    std::vector<Part> d = standard_dump();
    for (int i = 0; i < n; i++)
        append(d, true, [](Msg &m) { m.bytes(NL80211_ATTR_WIPHY, {1, 0}).str(NL80211_ATTR_WIPHY_NAME, "phy1"); });
    run_dump(d);
    EXPECT_EQ(wlnl::link.n_bad, bad_ + n);
    EXPECT_EQ(snapshot(), before_);
    std::vector<std::string> l0 = level0();
    ASSERT_EQ(l0.size(), (size_t)wlnl::BAD_LINES_PER_EVENT + 2) << ::testing::PrintToString(l0);
    EXPECT_NE(l0[wlnl::BAD_LINES_PER_EVENT].find("dump: 46 more malformed messages not logged"),
              std::string::npos) << l0[wlnl::BAD_LINES_PER_EVENT];
    EXPECT_NE(l0.back().find("dump dropped: 50 malformed messages"), std::string::npos) << l0.back();

    fake_reset();
    for (int i = 0; i < n; i++) {
        Msg m(NL80211_CMD_NEW_INTERFACE);
        m.bytes(NL80211_ATTR_WIPHY, {1, 0});
        nl_msg *r = m.received();
        wlnl::on_nl80211_event(r);
        nlmsg_free(r);
    }
    wlnl::bad_lines_end("events");
    l0 = level0();
    ASSERT_EQ(l0.size(), (size_t)wlnl::BAD_LINES_PER_EVENT + 1) << ::testing::PrintToString(l0);
    EXPECT_NE(l0.back().find("events: 46 more malformed messages not logged"), std::string::npos)
        << l0.back();
    EXPECT_EQ(wlnl::link.n_bad, bad_ + 2 * n);
    EXPECT_EQ(snapshot(), before_);
}

// A dump during which the wiphy list changed is made again, not used: the
// kernel flags it (NLM_F_DUMP_INTR), or its parts carry two generations of
// the list (the kernel resumes a dump by position in a list that new radios
// join at its head: some wiphys come twice, some not at all, unflagged).
TEST_F(Nl80211Input, ADumpDuringAChangeIsMadeAgain)
{
    const std::pair<const char *, Build> cases[] = {
        {"a part of the next generation",
         [](Msg &m) {
             m.u32(NL80211_ATTR_WIPHY, 2).str(NL80211_ATTR_WIPHY_NAME, "phy2");
             m.u32(NL80211_ATTR_GENERATION, 10);
         }},
        {"a part flagged interrupted",
         [](Msg &m) {
             wiphy_head(m, 2, "phy2");
             nlmsg_hdr(m.get())->nlmsg_flags |= NLM_F_MULTI | NLM_F_DUMP_INTR;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        SetUp();
        std::vector<Part> d = standard_dump();
        append(d, true, c.second);
        EXPECT_EQ(run_dump(d), -2);
        expect({nullptr, true, false, nullptr}, before_, bad_);
        // Made again without the change, the dump is used.
        EXPECT_EQ(run_dump(standard_dump()), 0);
        TearDown();
    }
}

// A new handshake (a restart, the end of a deinitialise cycle) makes no
// dump while the table holds everything the kernel reported: bit 0 is set
// again at once. After a message the link could not use it dumps. The dump
// here goes to a family id the kernel does not have, so its failure line
// shows that it was made.
TEST_F(Nl80211Input, ANewHandshakeDumpsOnlyWhenTheTableMayHaveMissedSomething)
{
    nl_sock *sock = nl_socket_alloc();
    ASSERT_NE(sock, nullptr);
    if (genl_connect(sock) < 0) {
        nl_socket_free(sock);
        GTEST_SKIP() << "no generic netlink socket here";
    }
    wlnl::link.cmd = sock;
    wlnl::link.family = 0xfff0;  // resolved, as after the start
    auto new_interface = [](const char *name) {
        Msg m(NL80211_CMD_NEW_INTERFACE);
        new_if(m, 1, 9, name);
        return m.received();
    };
    struct Case {
        const char *name;
        std::function<nl_msg *()> event;  // what the link saw since the last dump
        bool dump;
    } cases[] = {
        {"nothing missed", nullptr, false},
        {"events applied", [&] { return new_interface("wlan9"); }, false},
        {"a malformed event", [] { return bare_header(FAMILY, 16); }, true},
        {"an interface the table refuses", [&] { return new_interface("wlan9.sta1"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.event) {
            nl_msg *r = c.event();
            wlnl::on_nl80211_event(r);
            nlmsg_free(r);
        }
        fake_reset();
        fake_result("evloopTimerAdd", 1);
        const uint64_t dumps = wlnl::link.n_dumps;
        wlnl::link_ops.reset_handshake();
        EXPECT_EQ(wc_init_done_get() & 1u, 0u);
        ASSERT_TRUE(fake_fire_timer());
        EXPECT_EQ(wc_init_done_get() & 1u, 1u);
        EXPECT_EQ(level0_count("nl80211 dump failed"), c.dump ? 1u : 0u)
            << ::testing::PrintToString(level0());
        EXPECT_EQ(wlnl::link.n_dumps, dumps);
        EXPECT_EQ(wlnl::link.resync, 0);
        SetUp();  // the standard table again, in sync
    }
    wlnl::link.family = 0;
    wlnl::link.cmd = nullptr;
    nl_socket_free(sock);
}
