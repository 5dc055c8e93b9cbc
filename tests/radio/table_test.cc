// SPDX-License-Identifier: MIT
// Radio table: wiphy and interface slots, their log lines and the start of
// the deinitialise cycle when the last wiphy goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "radio/radio.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

namespace {

// The fixture works on the process-wide wcs and service_data, so what one test leaves there would
// reach the next. SetUp therefore rebuilds the table, the count and init_done before every test,
// and the static helpers wrap the pointer-plus-length calls so that the tests can pass plain
// strings.
class RadioTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        // Bands must go before the memset below: it overwrites the list heads, and records still
        // hanging there would leak.
        for (auto &w : wcs.wiphy)
            wc_free_wiphy_band(&w);
        memset(wcs.wiphy, 0, sizeof wcs.wiphy);
        wcs.wiphy_count = 0;
        // All six low bits are set, so the start of a deinitialise cycle shows as one cleared bit:
        // 0x3f becomes 0x3e.
        service_data.init_done = 0x3f;
        // Drops whatever the steps above recorded, since several tests expect an empty call list.
        fake_reset();
    }
    void TearDown() override
    {
        // Tests hang heap-allocated band records on slots and leave them there; they are released
        // here even when a test stops early at an ASSERT.
        for (auto &w : wcs.wiphy)
            wc_free_wiphy_band(&w);
    }

    // Builds a valid record. The memset comes first so that strncpy, which copies at most size - 1
    // bytes, leaves a terminator behind, and name_len is taken from the possibly cut copy. The tag
    // fills data so that a test can tell which record's bytes a slot holds.
    static wc_interface_entry iface(const char *name, uint8_t tag = 0)
    {
        wc_interface_entry e;
        memset(&e, 0, sizeof e);
        strncpy(e.name, name, sizeof e.name - 1);
        e.name_len = (int32_t)strlen(e.name);
        e.valid = 1;
        memset(e.data, tag, sizeof e.data);
        return e;
    }
    // Returns the slot number used, or WC_MAX_WIPHY when the wiphy is refused.
    static int32_t add(const char *name, int32_t index)
    {
        return wc_add_to_wiphy_list(name, (int32_t)strlen(name), index);
    }
    static void del(const char *name) { wc_del_from_wiphy_list(name, (int32_t)strlen(name)); }
    // Lists the first n interface slots in order and marks an invalid one with a trailing "-", so
    // a hole left by C would read "C-". n must not exceed the number of slots.
    static std::vector<std::string> if_names(const wc_wiphy_entry &w, int n)
    {
        std::vector<std::string> out;
        for (int k = 0; k < n; k++)
            out.push_back(std::string(w.ifs[k].name) + (w.ifs[k].valid ? "" : "-"));
        return out;
    }
    // The first line with this text decides the result: if its level or id differs, a later
    // identical line is not looked at.
    static bool logged(const std::string &text, int level)
    {
        for (const auto &l : fake_logs())
            if (l.text == text)
                return l.level == level && l.id == 0;
        return false;
    }
};

TEST_F(RadioTable, AddThenDuplicateKeepsOneSlot)
{
    EXPECT_EQ(add("phy0", 0), 0);
    EXPECT_EQ(wcs.wiphy_count, 1);
    EXPECT_TRUE(logged("wc_add_to_wiphy_list: adding wiphy=phy0", 1));
    EXPECT_STREQ(wcs.wiphy[0].name, "phy0");
    EXPECT_EQ(wcs.wiphy[0].name_len, 4);
    EXPECT_EQ(wcs.wiphy[0].valid, 1);

    // The second add names the same wiphy with index 3. It returns the old slot, stores nothing,
    // and index 0 stays.
    EXPECT_EQ(add("phy0", 3), 0);
    EXPECT_EQ(wcs.wiphy_count, 1);
    EXPECT_EQ(wcs.wiphy[0].index, 0);
    EXPECT_TRUE(logged("wc_update_wiphy_entry: duplicate NL for wiphy=phy0", 2));
}

TEST_F(RadioTable, RemovingLastWiphyStartsDeinitAndReAddKeepsOldIndex)
{
    add("phy0", 0);
    fake_reset();
    // Removal clears valid and lowers the count but leaves name and index in the slot, which is
    // what lets the add further down find it again.
    del("phy0");
    EXPECT_EQ(wcs.wiphy_count, 0);
    EXPECT_EQ(wcs.wiphy[0].valid, 0);
    EXPECT_STREQ(wcs.wiphy[0].name, "phy0");
    // Bit 0 alone is cleared; the bits of the services stay set.
    EXPECT_EQ(service_data.init_done, 0x3e);
    EXPECT_EQ(fake_md_sent(), std::vector<std::string>{"0>all:2"});
    std::vector<std::string> want = {
        "log L1[0] wc_del_from_wiphy_list : no valid wiphys, looks like driver has unloaded",
        "log L1[0] wc_del_from_wiphy_list : prepare for re-handshake required with driver",
        "md_send_ctrl_msg_to_all_service(2)",
    };
    // The whole list is compared, so an extra call or a message sent before the two lines would
    // fail too.
    EXPECT_EQ(fake_calls(), want);

    fake_reset();
    // The kept name matches, so slot 0 becomes valid again with its old index 0 and the 5 passed
    // here is ignored.
    EXPECT_EQ(add("phy0", 5), 0);
    EXPECT_EQ(wcs.wiphy[0].index, 0);
    EXPECT_EQ(wcs.wiphy_count, 1);
    EXPECT_TRUE(logged("wc_update_wiphy_entry: updating wiphy=phy0", 1));
}

TEST_F(RadioTable, RemovingOneOfTwoDoesNotStartDeinit)
{
    add("phy0", 0);
    add("phy1", 1);
    fake_reset();
    // The count goes from 2 to 1, not to 0, so no message is sent; the removal itself logs nothing
    // either.
    del("phy1");
    EXPECT_EQ(wcs.wiphy_count, 1);
    EXPECT_EQ(service_data.init_done, 0x3f);
    EXPECT_TRUE(fake_calls().empty());
}

TEST_F(RadioTable, DeleteOnEmptyTableAndUnknownName)
{
    del("phy0");
    EXPECT_TRUE(logged("cant del wiphy since list empty", 1));
    add("phy0", 0);
    fake_reset();
    // With an entry in the table, an unknown name is passed over silently; the line above belongs
    // to the empty table only.
    del("phy9");
    EXPECT_TRUE(fake_calls().empty());
    EXPECT_EQ(wcs.wiphy_count, 1);
}

TEST_F(RadioTable, EleventhWiphyRefused)
{
    // Slots fill from the front, so the i-th add returns i.
    for (int i = 0; i < WC_MAX_WIPHY; i++)
        EXPECT_EQ(add(("phy" + std::to_string(i)).c_str(), i), i);
    fake_reset();
    // WC_MAX_WIPHY is one past the last slot number, so callers must compare the result with it
    // before using it as an index.
    EXPECT_EQ(add("wlan10", 10), WC_MAX_WIPHY);
    EXPECT_EQ(wcs.wiphy_count, WC_MAX_WIPHY);
    EXPECT_TRUE(logged("wc_add_to_wiphy_list: cant add wiphy since limit reached", 1));
}

TEST_F(RadioTable, ReusedSlotKeepsInterfacesAndBands)
{
    add("phy0", 0);
    wc_interface_entry a = iface("ath0", 7);
    wc_add_to_interface_list(&a, 0);
    // Once linked, the record belongs to the slot, and the fixture releases it through
    // wc_free_wiphy_band.
    auto *b = static_cast<wc_band_record *>(calloc(1, sizeof(wc_band_record)));
    wcs.wiphy[0].bands = b;
    del("phy0");

    // phy1 is a new name, yet it takes the freed slot 0. Name and index are replaced, while the
    // interfaces and the bands pointer of phy0 carry over.
    EXPECT_EQ(add("phy1", 4), 0);
    EXPECT_STREQ(wcs.wiphy[0].name, "phy1");
    EXPECT_EQ(wcs.wiphy[0].index, 4);
    EXPECT_EQ(wcs.wiphy[0].if_count, 1);
    EXPECT_STREQ(wcs.wiphy[0].ifs[0].name, "ath0");
    EXPECT_EQ(wcs.wiphy[0].bands, b);
}

TEST_F(RadioTable, IndexLookup)
{
    // The table is empty here, but a zeroed slot has index 0, so the lookup matches slot 0 without
    // regard to valid. Its empty name gives the two spaces in the line.
    EXPECT_EQ(wc_get_wiphy_from_index(0), &wcs.wiphy[0]);
    EXPECT_TRUE(logged("wc_get_wiphy_from_index : wiphy  found", 1));
    fake_reset();
    EXPECT_EQ(wc_get_wiphy_from_index(3), nullptr);
    EXPECT_TRUE(fake_calls().empty());

    // Indexes 2 and 3 land in slots 0 and 1, which keeps a lookup by index distinct from one by
    // slot number.
    add("phy0", 2);
    add("phy1", 3);
    del("phy1");
    fake_reset();
    // A removed wiphy is still found by its index.
    EXPECT_EQ(wc_get_wiphy_from_index(3), &wcs.wiphy[1]);
    EXPECT_TRUE(logged("wc_get_wiphy_from_index : wiphy phy1 found", 1));
}

TEST_F(RadioTable, InterfacesInsertBeforeLastOfLeadingRun)
{
    add("phy0", 0);
    // Each new entry takes the place of the last valid slot in the unbroken run from slot 0, and
    // that one moves up: A, then B A, then B C A.
    for (const char *n : {"A", "B", "C"}) {
        wc_interface_entry e = iface(n);
        wc_add_to_interface_list(&e, 0);
    }
    EXPECT_EQ(if_names(wcs.wiphy[0], 3), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(wcs.wiphy[0].if_count, 3);

    // A hole at slot 1: the next one goes in at slot 0 and B moves to 1.
    wc_del_from_interface_list("C", 1, "phy0", 4);
    wc_interface_entry d = iface("D");
    wc_add_to_interface_list(&d, 0);
    EXPECT_EQ(if_names(wcs.wiphy[0], 3), (std::vector<std::string>{"D", "B", "A"}));
    EXPECT_EQ(wcs.wiphy[0].if_count, 3);
}

TEST_F(RadioTable, KnownInterfaceRevivedWithItsOldData)
{
    add("phy0", 0);
    wc_interface_entry a = iface("ath0", 1), b = iface("ath1", 2);
    wc_add_to_interface_list(&a, 0);
    wc_add_to_interface_list(&b, 0);
    // ath1 was inserted ahead of ath0, so this clears slot 1 and leaves slot 0 valid.
    wc_del_from_interface_list("ath0", 4, "phy0", 4);
    EXPECT_EQ(wcs.wiphy[0].if_count, 1);

    wc_interface_entry again = iface("ath0", 9);
    wc_add_to_interface_list(&again, 0);
    EXPECT_EQ(wcs.wiphy[0].if_count, 2);
    const wc_interface_entry &slot = wcs.wiphy[0].ifs[1];
    EXPECT_STREQ(slot.name, "ath0");
    EXPECT_EQ(slot.valid, 1);
    // The stored bytes are still those of the first add (1), not the 9 in the new record: revival
    // sets valid and the count but does not copy data.
    EXPECT_EQ(slot.data[0], 1);

    // Adding a valid one again changes nothing.
    wc_add_to_interface_list(&again, 0);
    EXPECT_EQ(wcs.wiphy[0].if_count, 2);
}

TEST_F(RadioTable, InterfaceRefusals)
{
    add("phy0", 0);
    fake_reset();
    wc_interface_entry sta = iface("ath0.sta1");
    wc_add_to_interface_list(&sta, 0);
    EXPECT_TRUE(logged("intf ath0.sta1 not stored ", 0));
    EXPECT_EQ(wcs.wiphy[0].if_count, 0);

    wc_interface_entry e = iface("ath0");
    // No wiphy has index 7. The refusal is logged at level 0, unlike the full-list line below,
    // which has level 1.
    wc_add_to_interface_list(&e, 7);
    EXPECT_TRUE(logged("wc_add_to_interface_list: wiphy not present", 0));

    for (int i = 0; i < WC_MAX_IFACE; i++) {
        wc_interface_entry f = iface(("ath" + std::to_string(i)).c_str());
        wc_add_to_interface_list(&f, 0);
    }
    EXPECT_EQ(wcs.wiphy[0].if_count, WC_MAX_IFACE);
    fake_reset();
    wc_interface_entry extra = iface("ath99");
    wc_add_to_interface_list(&extra, 0);
    EXPECT_TRUE(logged("cant add interface since limit reached", 1));
    EXPECT_EQ(wcs.wiphy[0].if_count, WC_MAX_IFACE);
}

TEST_F(RadioTable, InterfaceDeleteIsPrefixMatchAndRevivesWiphy)
{
    add("phy0", 0);
    add("phy1", 1);
    // The slots end up as ath01, ath1, ath0, so the two names starting with ath0 are not
    // neighbours.
    for (const char *n : {"ath0", "ath01", "ath1"}) {
        wc_interface_entry e = iface(n);
        wc_add_to_interface_list(&e, 0);
    }
    del("phy0");
    EXPECT_EQ(wcs.wiphy_count, 1);
    fake_reset();

    // Four characters are compared, so ath0 and ath01 both go and the count falls from 3 to 1.
    // Naming the removed phy0 also makes it valid again, which raises wiphy_count from 1 to 2.
    wc_del_from_interface_list("ath0", 4, "phy0", 4);
    EXPECT_EQ(wcs.wiphy_count, 2);
    EXPECT_EQ(wcs.wiphy[0].valid, 1);
    EXPECT_TRUE(logged("wc_update_wiphy_entry: updating wiphy=phy0", 1));
    EXPECT_EQ(wcs.wiphy[0].if_count, 1);
    int valid = 0;
    // The survivor sits behind a hole in slot 1, so the whole array is searched instead of the
    // first if_count slots.
    for (const auto &e : wcs.wiphy[0].ifs)
        if (e.valid) {
            EXPECT_STREQ(e.name, "ath1");
            valid++;
        }
    EXPECT_EQ(valid, 1);

    fake_reset();
    wc_del_from_interface_list("ath0", 4, "phy1", 4);
    EXPECT_TRUE(logged("cant del intf since list empty", 1));
    fake_reset();
    // An unknown wiphy name is ignored without a line, whereas a known one with no interfaces
    // logs.
    wc_del_from_interface_list("ath0", 4, "nope", 4);
    EXPECT_TRUE(fake_calls().empty());
}

TEST_F(RadioTable, ResetClearsSlotsButNotInitDone)
{
    add("phy0", 0);
    wcs.wiphy[0].bands = static_cast<wc_band_record *>(calloc(1, sizeof(wc_band_record)));
    // Freed ahead of the reset because the slot is all zero afterwards and the record could no
    // longer be reached through it.
    wc_free_wiphy_band(&wcs.wiphy[0]);
    fake_reset();
    wc_reset_wiphy_list();
    EXPECT_EQ(wcs.wiphy_count, 0);
    static const wc_wiphy_entry zero = {};
    // Compared byte for byte, so leftover interface data in an invalid slot would fail as well.
    for (const auto &w : wcs.wiphy)
        EXPECT_EQ(memcmp(&w, &zero, sizeof w), 0);
    // Unlike the removal of the last wiphy, a reset empties the table without starting the
    // deinitialise cycle.
    EXPECT_EQ(service_data.init_done, 0x3f);
    EXPECT_EQ(fake_calls(), std::vector<std::string>{"log L1[0] wc_reset_wiphy_list : Wiphy list cleared"});
}

TEST_F(RadioTable, FreeBandsReleasesEveryRecord)
{
    wc_wiphy_entry &w = wcs.wiphy[2];
    for (int i = 0; i < 3; i++) {
        // malloc leaves next undefined, so it is set before the record becomes the head. The slot
        // is not a valid wiphy, which the release does not mind.
        auto *b = static_cast<wc_band_record *>(malloc(sizeof(wc_band_record)));
        memset(b->data, i, sizeof b->data);
        b->next = w.bands;
        w.bands = b;
    }
    wc_free_wiphy_band(&w); // a leak here fails the LeakSanitizer run
    EXPECT_EQ(w.bands, nullptr);
    // A second release must find a null head; a stale one would free the records twice.
    wc_free_wiphy_band(&w);
    EXPECT_EQ(w.bands, nullptr);
    EXPECT_TRUE(fake_calls().empty());
}

// Name matching compares over the caller's length, bounded by the field.
struct MatchCase {
    const char *stored;
    const char *given;
    // Length handed over with given; it may be larger than the string or negative.
    int32_t len;
    bool match;
};

class RadioNameMatch : public RadioTable, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(RadioNameMatch, DeleteFindsWiphy)
{
    const MatchCase &c = GetParam();
    // A decoy in slot 0 that no case may match; the name under test goes to slot 1.
    add("keep", 8);
    add(c.stored, 1);
    wc_del_from_wiphy_list(c.given, c.len);
    EXPECT_EQ(wcs.wiphy[0].valid, 1) << "first slot must be untouched";
    EXPECT_EQ(wcs.wiphy[1].valid, c.match ? 0 : 1);
    EXPECT_EQ(wcs.wiphy_count, c.match ? 1 : 2);
}

// A length of 4 makes phy1 a prefix of phy12, while 5 compares the "2" with the terminator and
// fails. Oversized and negative lengths act as the field size, so whole names are compared; a
// negative length taken as 0 would wrongly match phy12 with -1.
INSTANTIATE_TEST_SUITE_P(Cases, RadioNameMatch,
                         ::testing::Values(MatchCase{"phy12", "phy1", 4, true},
                                           MatchCase{"phy1", "phy12", 5, false},
                                           MatchCase{"phy1", "PHY1", 4, false},
                                           MatchCase{"phy1", "phy1", 1000, true},
                                           MatchCase{"phy1", "phy1", -1, true},
                                           MatchCase{"phy1", "phy12", -1, false},
                                           MatchCase{"phy1", "phy1", INT32_MIN, true}));

TEST_F(RadioTable, HostileArgumentsStayInsideTheTable)
{
    // A name longer than the field is stored cut to 9 characters, and the
    // fields after it keep their values.
    EXPECT_EQ(wc_add_to_wiphy_list("averyverylongwiphy", 18, 0), 0);
    EXPECT_STREQ(wcs.wiphy[0].name, "averyvery");
    // name_len keeps the caller's 18 although only 9 characters are stored, so it must not be used
    // as the length of the stored text.
    EXPECT_EQ(wcs.wiphy[0].name_len, 18);
    EXPECT_EQ(wcs.wiphy[0].index, 0);
    EXPECT_EQ(wcs.wiphy_count, 1);

    fake_reset();
    EXPECT_EQ(wc_add_to_wiphy_list(nullptr, 4, 0), WC_MAX_WIPHY);
    wc_del_from_wiphy_list(nullptr, 4);
    wc_add_to_interface_list(nullptr, 0);
    wc_del_from_interface_list(nullptr, 4, "phy0", 4);
    wc_del_from_interface_list("ath0", 4, nullptr, 4);
    wc_free_wiphy_band(nullptr);
    std::vector<LogLine> logs = fake_logs();
    // Six calls with a null pointer, one line each. The free of a null wiphy logs too, while its
    // free of an empty list does not.
    ASSERT_EQ(logs.size(), 6u);
    for (const auto &l : logs)
        EXPECT_EQ(l.level, 0) << l.text;
    EXPECT_EQ(wcs.wiphy_count, 1);

    // An interface record whose name fills its field without a terminator.
    fake_reset();
    wc_interface_entry e;
    // Every byte is x, so no terminator follows the name anywhere in the record; it has to be
    // refused before anything treats it as a string.
    memset(&e, 'x', sizeof e);
    e.name_len = 1000;
    e.valid = 1;
    wc_add_to_interface_list(&e, 0);
    EXPECT_EQ(wcs.wiphy[0].if_count, 0);
    ASSERT_EQ(fake_logs().size(), 1u);
    EXPECT_EQ(fake_logs()[0].level, 0);

    // Hostile lengths on a stored interface.
    wc_interface_entry a = iface("ath0");
    // The record is stored with its length of -5 as given; the same name with 4000 then counts as
    // a different interface, giving two slots.
    a.name_len = -5;
    wc_add_to_interface_list(&a, 0);
    a.name_len = 4000;
    wc_add_to_interface_list(&a, 0); // no length test matches: stored again
    EXPECT_EQ(wcs.wiphy[0].if_count, 2);
    // Both lengths are outside the field, yet the names still match and one call clears both
    // copies.
    wc_del_from_interface_list("ath0", 100000, "averyvery", -1);
    EXPECT_EQ(wcs.wiphy[0].if_count, 0);
    wc_del_from_interface_list("ath0", -7, "averyvery", 9);
    EXPECT_TRUE(fake_has_log("cant del intf since list empty", 1));
}

} // namespace
