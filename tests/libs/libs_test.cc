// SPDX-License-Identifier: MIT
// The small platform libraries: WCR_FAIL, database manager, mesh interface,
// relay-file poller, periodic-work setting, driver payloads and reports,
// and the built-in ERP body on its loop.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "host.h"
#include "libs/fail_list.h"
#include "platform/db_mgr.h"
#include "platform/erp.h"
#include "platform/fail.h"
#include "platform/md.h"
#include "platform/mesh.h"
#include "platform/nl_build.h"
#include "platform/period.h"
#include "platform/relayfs.h"
#include "platform/report.h"
#include "wlcoord/wlcoord.h"

namespace {

// --- WCR_FAIL parsing -------------------------------------------------------

struct fail_case {
    // A null setting stands for the variable not being set at all, which is a different row from
    // an empty string.
    const char *setting;
    const char *what;
    // The id the caller asks about, not one taken from the setting. Rows with -1 check that a
    // negative id is not taken for a wildcard.
    int id;
    bool fails;
};

// Each row parses its setting into a list of its own, then puts one question to it. The malformed
// rows ask for what a lenient parser would have stored: "db_mgr_init:3x" is asked about id 3 and
// ":3" about an empty name, so accepting half an entry shows up as a failure.
const fail_case fail_cases[] = {
    {nullptr, "db_mgr_init", 0, false},
    {"", "db_mgr_init", 0, false},
    {",, ,", "db_mgr_init", 0, false},
    {"db_mgr_init", "db_mgr_init", 0, true},
    {"db_mgr_init", "db_mgr_init", 4, true},               // no id: every id
    {"db_mgr_init", "db_mgr_service_init", 1, false},      // whole names only
    {"db_mgr", "db_mgr_init", 0, false},
    {"DB_MGR_INIT", "db_mgr_init", 0, false},              // case matters
    {"wlanif_service_init:3", "wlanif_service_init", 3, true},
    {"wlanif_service_init:3", "wlanif_service_init", 2, false},
    {"wlanif_service_init:3", "wlanif_service_init", -1, false},
    {" db_mgr_init , mesh_iface_init:1 ", "mesh_iface_init", 1, true},
    {" db_mgr_init , mesh_iface_init:1 ", "db_mgr_init", 0, true},
    {"mesh_iface_init : 1", "mesh_iface_init", 1, true},
    {"\tdb_mgr_init\t,", "db_mgr_init", 0, true},
    {"a,b:2,db_mgr_init", "db_mgr_init", 0, true},
    {"db_mgr_init:", "db_mgr_init", 0, false},             // malformed: skipped
    {"db_mgr_init:x", "db_mgr_init", 0, false},
    {"db_mgr_init:3x", "db_mgr_init", 3, false},
    {"db_mgr_init:-1", "db_mgr_init", -1, false},
    {"db_mgr_init:99999", "db_mgr_init", 0, false},
    {":3", "", 3, false},
    {"db mgr init", "db mgr init", 0, false},
    {"db_mgr_init:2,db_mgr_init:5", "db_mgr_init", 5, true},
    {"timer#2", "timer", 0, false},                       // a call number matches no id
    {"timer#2", "timer", -1, false},
    {"timer#2,timer", "timer", 3, true},
};

class FailList : public ::testing::TestWithParam<fail_case> {};

TEST_P(FailList, Matches)
{
    const fail_case &c = GetParam();
    fail_list list;
    // With no callback, malformed entries are skipped silently. The rows judge what was kept, and
    // the messages are checked in FailListLimits.
    fail_list_parse(&list, c.setting, nullptr);
    EXPECT_EQ(fail_list_match(&list, c.what, c.id), c.fails)
        << "WCR_FAIL=\"" << (c.setting ? c.setting : "(unset)") << "\" " << c.what << ":" << c.id;
}

INSTANTIATE_TEST_SUITE_P(Table, FailList, ::testing::ValuesIn(fail_cases));

// The callback receives no context pointer, so the messages gather in this global. Clear it before
// a parse whose messages are to be compared, or those of an earlier parse are mixed in.
std::string fail_errors;
// The text comes with a length, so the copy is bounded by it and does not count on a terminating
// zero after the entry.
void collect_error(const char *what, const char *text, size_t len)
{
    fail_errors += std::string(text, len) + ": " + what + "\n";
}

TEST(FailListLimits, ReportsWhatItSkips)
{
    fail_list list;
    fail_errors.clear();
    // Eight entries go in and the result is 1, since just "ok" is kept. The other seven are
    // reported in the order they stand, with the blank before ":1" already trimmed.
    EXPECT_EQ(fail_list_parse(&list, "ok,bad:x, :1,a b,t#0,t#,t#x,t#1234567890", collect_error), 1);
    EXPECT_EQ(fail_errors, "bad:x: bad id\n:1: no name\na b: blank inside name\n"
                           "t#0: bad call number\nt#: bad call number\nt#x: bad call number\n"
                           "t#1234567890: bad call number\n");

    // Past the bound, entries are reported and dropped, never written.
    std::string many;
    // Builds n0, n1 and so on, three names more than the list can hold.
    for (int i = 0; i < FAIL_LIST_MAX + 3; ++i)
        many += "n" + std::to_string(i) + ",";
    fail_errors.clear();
    EXPECT_EQ(fail_list_parse(&list, many.c_str(), collect_error), FAIL_LIST_MAX);
    EXPECT_NE(fail_errors.find("too many entries"), std::string::npos);
    // Numbering starts at 0, so the kept names end at FAIL_LIST_MAX - 1 and the name asked for
    // here is the first one dropped.
    EXPECT_FALSE(fail_list_match(&list, ("n" + std::to_string(FAIL_LIST_MAX)).c_str(), 0));

    std::string longname(FAIL_NAME_MAX + 1, 'x');
    fail_errors.clear();
    // The list still held a full set from the parse before. A result of 0 shows that the return
    // value counts the entries of this parse and does not add to the old ones.
    EXPECT_EQ(fail_list_parse(&list, longname.c_str(), collect_error), 0);
    EXPECT_NE(fail_errors.find("name too long"), std::string::npos);
    // Dropping one character leaves exactly FAIL_NAME_MAX of them, which is accepted, so the limit
    // is inclusive.
    EXPECT_EQ(fail_list_parse(&list, longname.substr(1).c_str(), nullptr), 1);
}

// `kind#N` counts the calls of that kind, on any thread, and answers for
// the Nth only (each entry its own count); other kinds are not counted.
TEST(FailListCount, TheNthCallOfAKindFailsOnce)
{
    fail_list list;
    // Blanks around '#' and around the number are allowed. The plain db_mgr_init entry is part of
    // the 4 although it has no call number.
    ASSERT_EQ(fail_list_parse(&list, " timer # 3 , timer#5, heap#1, db_mgr_init", nullptr), 4);
    std::vector<long> hits;
    for (int i = 0; i < 7; i++)
        hits.push_back(fail_list_count(&list, "timer"));
    // A hit returns the call number and a miss returns 0. Both timer entries advance on the same
    // calls: timer#5 answers on the fifth call overall, not on the fifth after timer#3 has fired.
    EXPECT_EQ(hits, (std::vector<long>{0, 0, 3, 0, 5, 0, 0}));
    EXPECT_EQ(fail_list_count(&list, "db_mgr_init"), 0);  // not a counted entry
    // The seven timer calls have not moved this count, so the first heap call is still number 1.
    EXPECT_EQ(fail_list_count(&list, "heap"), 1);
    EXPECT_EQ(fail_list_count(&list, "heap"), 0);

    // From many threads at once: one call, and one only, is the 500th.
    ASSERT_EQ(fail_list_parse(&list, "timer#500", nullptr), 1);
    // Four threads make 250 calls each, 1000 in total, so call 500 falls in the middle of the run,
    // where the threads are likely to overlap. A count that lost or repeated a step could give no
    // hit or two.
    std::atomic<int> hit{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; i++)
                if (fail_list_count(&list, "timer") == 500)
                    hit++;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(hit.load(), 1);
}

// The setting is read once per process: each case runs in a fresh process
// of its own (the "threadsafe" style re-executes the test binary, so the
// child inherits neither a parsed list nor the parent's platform threads).
// Under emulation the test binary cannot be re-executed; there the child is
// forked from a process that ctest started for this one test, which has
// parsed no list and started no platform thread either.
TEST(PlatFailDeathTest, NamedInitsFail)
{
    if (!WCT_FAULTS)
        GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
    if (!wct::emulated_build())
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child and the parent sees its exit code alone, so the checks are
    // folded into one bool. The variable has to be set before the first platform call, which may
    // read it. Each failing call is paired with one that must succeed: id 4 fails while id 2
    // works, and poll id 0 fails while id 1 works.
    EXPECT_EXIT(
        {
            setenv("WCR_FAIL", "db_mgr_init, db_mgr_service_init:4, add_relayfs_to_poll:0", 1);
            bool ok = db_mgr_init() == -1 && !db_mgr_connected(0) &&
                      db_mgr_service_init(4) == -1 && db_mgr_service_init(2) == 0 &&
                      add_relayfs_to_poll(0) == -1 && add_relayfs_to_poll(1) == 0 &&
                      mesh_iface_init() == 0 && plat_fail("wlanif_service_init", 3) == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A second child is needed because the setting of the first one stays in force for the life of
    // its process.
    EXPECT_EXIT(
        {
            setenv("WCR_FAIL", "mesh_iface_init", 1);
            _exit(mesh_iface_init() == -1 && !mesh_iface_up() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- Database manager, mesh interface, relay-file poller --------------------

class SmallLibs : public ::testing::Test {
protected:
    void SetUp() override { host_init(); }
    // Also runs after a failed ASSERT, so an open connection does not leak into the next test.
    // Tests that have closed everything themselves rely on a repeated deinit being harmless.
    void TearDown() override { db_mgr_deinit(); }
};

TEST_F(SmallLibs, DatabaseConnectionsAndIdempotentDeinit)
{
    ASSERT_EQ(db_mgr_init(), 0);
    EXPECT_TRUE(db_mgr_connected(0));
    EXPECT_EQ(db_mgr_init(), 0); // a second open is harmless
    // Id 0 is connected by db_mgr_init and is refused here, as is 6, which lies past the service
    // ids. The queries below answer false for ids out of range.
    EXPECT_EQ(db_mgr_service_init(0), -1);
    EXPECT_EQ(db_mgr_service_init(6), -1);
    EXPECT_FALSE(db_mgr_connected(6));
    EXPECT_FALSE(db_mgr_connected(-1));

    {
        service_thread t(SVC_PMLO, [] { return db_mgr_service_init(SVC_PMLO); });
        ASSERT_EQ(t.entry_result(), 0);
        EXPECT_TRUE(db_mgr_connected(SVC_PMLO));
        md_send_ctrl_msg_to_service(0, SVC_PMLO, CTRL_EXIT);
        // The thread must have ended before the connection is checked again, because it is the end
        // of the thread that closes it.
        ASSERT_TRUE(t.wait_ended());
    }
    // The connection belonged to the thread that ended.
    EXPECT_FALSE(db_mgr_connected(SVC_PMLO));
    EXPECT_TRUE(db_mgr_connected(0));

    {
        service_thread t(SVC_ADMCTRL, [] { return db_mgr_service_init(SVC_ADMCTRL); });
        ASSERT_EQ(t.entry_result(), 0);
        // Closes the connections of other threads too: id 0, open since the start of the test, and
        // the one of SVC_ADMCTRL. These are the 2 in the log line checked below; the SVC_PMLO
        // connection had already gone with its thread.
        EXPECT_EQ(db_mgr_deinit(), 0); // while the service still runs
        EXPECT_FALSE(db_mgr_connected(SVC_ADMCTRL));
        EXPECT_FALSE(db_mgr_connected(0));
    }
    // With nothing left to close, deinit still returns 0 and just logs that fact.
    EXPECT_EQ(db_mgr_deinit(), 0);
    EXPECT_EQ(db_mgr_deinit(), 0);
    EXPECT_TRUE(host_log_has("db_mgr_deinit: 2 connection(s) closed"));
    EXPECT_TRUE(host_log_has("db_mgr_deinit: nothing open"));
}

TEST_F(SmallLibs, MeshInterfaceGoesDownWithItsThread)
{
    EXPECT_FALSE(mesh_iface_up());
    {
        // No CTRL_EXIT is sent here. Leaving the block destroys the helper, and the interface must
        // be down after that.
        service_thread t(SVC_PMLO, [] { return mesh_iface_init(); });
        ASSERT_EQ(t.entry_result(), 0);
        EXPECT_TRUE(mesh_iface_up());
        EXPECT_TRUE(host_log_has("[1] L1: mesh_iface_init: mesh interface of service 1 up"));
    }
    EXPECT_FALSE(mesh_iface_up());
}

TEST_F(SmallLibs, RelayFilePollingPerId)
{
    EXPECT_EQ(add_relayfs_to_poll(6), -1);
    EXPECT_EQ(del_relayfs_frm_poll(-1), -1);
    EXPECT_EQ(del_relayfs_frm_poll(0), 0); // never added: harmless
    EXPECT_EQ(add_relayfs_to_poll(0), 0);
    // Adding an id twice is not counted: the single delete of id 0 further down is enough to stop
    // its polling, and id 2 stays polled throughout.
    EXPECT_EQ(add_relayfs_to_poll(0), 0);
    EXPECT_EQ(add_relayfs_to_poll(2), 0);
    EXPECT_TRUE(relayfs_polled(0));
    EXPECT_TRUE(relayfs_polled(2));
    EXPECT_FALSE(relayfs_polled(1));
    EXPECT_EQ(del_relayfs_frm_poll(0), 0);
    EXPECT_EQ(del_relayfs_frm_poll(0), 0);
    EXPECT_FALSE(relayfs_polled(0));
    EXPECT_TRUE(relayfs_polled(2));
    EXPECT_EQ(del_relayfs_frm_poll(2), 0);
    EXPECT_FALSE(relayfs_polled(6));
}

// --- Periodic-work setting ---------------------------------------------------

struct period_case {
    const char *setting;
    uint32_t ms;
};
// Whole decimal numbers from 0 to 3600000 are taken as they are. Anything else gives the default
// of 1000: 3600001 is not clamped to the maximum, and a blank, a sign, an exponent or an
// overflowing number spoils the whole value.
const period_case period_cases[] = {
    {nullptr, 1000}, {"0", 0},       {"20", 20},      {"3600000", 3600000},
    {"3600001", 1000}, {"", 1000},   {"abc", 1000},   {"-5", 1000},
    {"20 ", 1000},   {" 20", 1000},  {"1e3", 1000},   {"99999999999999999999", 1000},
};

class PeriodSetting : public ::testing::TestWithParam<period_case> {};

TEST_P(PeriodSetting, Reads)
{
    const period_case &c = GetParam();
    // The value is copied into a string because the setenv or unsetenv below may invalidate the
    // pointer that getenv returned.
    std::string saved = getenv("WCR_PLUGIN_PERIOD_MS") ? getenv("WCR_PLUGIN_PERIOD_MS") : "";
    if (c.setting)
        setenv("WCR_PLUGIN_PERIOD_MS", c.setting, 1);
    else
        unsetenv("WCR_PLUGIN_PERIOD_MS");
    // EXPECT rather than ASSERT, so that a failing row still reaches the line that restores the
    // variable.
    EXPECT_EQ(plat_period_ms(), c.ms) << (c.setting ? c.setting : "(unset)");
    setenv("WCR_PLUGIN_PERIOD_MS", saved.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PeriodSetting, ::testing::ValuesIn(period_cases));

// --- Driver payloads ---------------------------------------------------------

TEST(NetlinkBuild, LaysOutHeaderAndPaddedAttributes)
{
    const uint8_t three[3] = {1, 2, 3};
    const uint32_t word = 0xa1b2c3d4;
    // Each entry is type, length, data. The last one shows that a null pointer is fine as long as
    // the length is 0.
    const plat_nl_attr attrs[] = {{7, 3, three}, {8, 4, &word}, {9, 0, nullptr}};
    void *p = plat_nl_build(0x42, 4, attrs, 3);
    ASSERT_NE(p, nullptr);
    // The 16-byte message header, then 4 + 3 + 1 byte of padding, then 4 + 4, then a bare 4-byte
    // attribute header: 36 bytes in all.
    const size_t want = NLMSG_HDRLEN + 8 + 8 + 4;
    EXPECT_EQ(md_payload_len(p), want);
    const auto *h = static_cast<const nlmsghdr *>(p);
    EXPECT_EQ(h->nlmsg_len, want);
    EXPECT_EQ(h->nlmsg_type, 0x42);
    EXPECT_EQ(h->nlmsg_pid, 4u);
    const auto *b = static_cast<const uint8_t *>(p) + NLMSG_HDRLEN;
    // Netlink numbers are in the CPU's byte order.
    uint16_t len1, type1;
    // Fields are copied out with memcpy, which avoids alignment and aliasing trouble when reading
    // numbers from a byte buffer.
    memcpy(&len1, b, 2);
    memcpy(&type1, b + 2, 2);
    EXPECT_EQ(len1, 7);   // nla_len 7, type 7, the data, one zero byte of padding
    EXPECT_EQ(type1, 7);
    const uint8_t data1[4] = {1, 2, 3, 0};
    EXPECT_EQ(memcmp(b + 4, data1, 4), 0);
    uint16_t len2, type2;
    uint32_t v;
    // The second attribute starts at offset 8, not 7: the length field of the first leaves out the
    // padding, but the position of the next one includes it.
    memcpy(&len2, b + 8, 2);
    memcpy(&type2, b + 10, 2);
    memcpy(&v, b + 12, 4);
    EXPECT_EQ(len2, 8);
    EXPECT_EQ(type2, 8);
    EXPECT_EQ(v, word);
    md_payload_free(p);
}

TEST(NetlinkBuild, RefusesWhatCannotBeBuilt)
{
    EXPECT_EQ(plat_nl_build(1, 0, nullptr, 1), nullptr);
    // A length of 4 with no data behind it is refused, unlike the empty attribute in the test
    // above.
    const plat_nl_attr no_data = {1, 4, nullptr};
    EXPECT_EQ(plat_nl_build(1, 0, &no_data, 1), nullptr);
    // Static, to keep 64 KiB off the stack.
    static uint8_t big[0xffff];
    // The attribute length field has 16 bits and includes its own 4-byte header: 65535 + 4 = 65539
    // does not fit.
    const plat_nl_attr too_big = {1, 0xffff, big};
    EXPECT_EQ(plat_nl_build(1, 0, &too_big, 1), nullptr);
    // One of these fits, at 40004 bytes with its header. Two come to 16 + 80008 = 80024 bytes, so
    // it is the total that is refused, and the build with a count of 1 proves it.
    const plat_nl_attr large = {1, 40000, big};
    const plat_nl_attr two[] = {large, large};
    EXPECT_EQ(plat_nl_build(1, 0, two, 2), nullptr); // over 64 KiB in all
    void *one = plat_nl_build(1, 0, two, 1);
    EXPECT_NE(one, nullptr);
    md_payload_free(one);
    // A null array is accepted when the count is 0, and the result is the message header alone.
    void *bare = plat_nl_build(1, 0, nullptr, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(md_payload_len(bare), (size_t)NLMSG_HDRLEN);
    md_payload_free(bare);
}

// plat_report sends on the first call, on a change, and every
// PLAT_REPORT_EVERY calls; what it sends is well formed.
TEST(ServiceReport, SendsWhenDue)
{
    host_init();
    plat_reporter r{};
    // The inbox may already hold messages from earlier, so positions are counted from this mark.
    size_t mark = host_inbox().size();
    std::string sent;
    for (uint32_t call = 0; call < 2 * PLAT_REPORT_EVERY + 1; ++call) {
        uint32_t f1 = call == 3 ? 9 : 5; // a change at call 3 and back at 4
        sent += plat_report(&r, SVC_MAIN, 1, f1) == 1 ? 'S' : '.';
    }
    // Sends fall on calls 0, 3, 4, 10 and 20. The two sends caused by changes do not restart the
    // interval: the next regular one comes at call 10, not at 14.
    EXPECT_EQ(sent, "S..SS.....S.........S");
    // The five messages arrive through the host loop, so it is pumped until they are in. ASSERT,
    // because the inbox is indexed right after.
    ASSERT_TRUE(host_pump_until([&] { return host_inbox().size() >= mark + 5; }));
    // The second message is the one from call 3, the only call with a figure of 9.
    const host_msg &m = host_inbox()[mark + 1];
    EXPECT_EQ(m.problem, "");
    EXPECT_EQ(m.type, MD_MSG_DRIVER);
    EXPECT_EQ(m.nl_type, PLAT_NL_REPORT);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_FIGURE0), 1);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_FIGURE1), 9);
}

// --- Built-in ERP body -------------------------------------------------------

class ErpBody : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_init();
        host_radio_fill();
    }
    void TearDown() override { host_radio_clear(); }
};

TEST_F(ErpBody, RefusesAThreadWithoutServiceId)
{
    int r = 0;
    // A plain std::thread, not a service_thread, so the body finds no service id. Joining first
    // makes it sound to read r.
    std::thread t([&] { r = erp_main_init(); });
    t.join();
    EXPECT_EQ(r, -1);
}

// On the ERP thread: reports {radios, estimated Mbit/s}, follows DEINIT,
// REINIT and EXIT. Wiphy 0 (2.4 GHz plan, 20 MHz) 236 + wiphy 1 (5 GHz,
// 80 MHz) 960 Mbit/s at MCS 9 with two streams; wiphy 2 has no interface.
TEST_F(ErpBody, ReportsAndFollowsTheControlProtocol)
{
    // Taken before the thread starts, so that its first report cannot slip in ahead of the mark.
    size_t mark = host_inbox().size();
    service_thread t(SVC_ERP, [] { return erp_main_init(); }, true);
    ASSERT_EQ(t.entry_result(), 0);
    int r = host_wait_report(SVC_ERP, mark);
    // A negative result means no report came. Stopping here keeps it from being cast to a huge
    // index.
    ASSERT_GE(r, 0);
    const host_msg &m = host_inbox()[(size_t)r];
    EXPECT_EQ(m.problem, "");
    EXPECT_EQ(m.nl_type, PLAT_NL_REPORT + SVC_ERP);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_SERVICE), SVC_ERP);
    // The radio without an interface still counts as a radio; it just adds nothing to the 1196
    // Mbit/s of the second figure.
    EXPECT_EQ(host_attr(m, PLAT_ATTR_FIGURE0), 3);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_FIGURE1), 236 + 960);

    mark = host_inbox().size();
    md_send_ctrl_msg_to_service(0, SVC_ERP, CTRL_DEINIT);
    ASSERT_TRUE(host_wait_deinit_done(SVC_ERP, mark));
    EXPECT_TRUE(host_log_has("[3] L2: erp: deinit"));

    wc_init_done_clear(SVC_ERP);
    // A fresh mark after the DEINIT was confirmed: the report awaited next must have come after
    // it, which shows that reporting has resumed and is not an old message.
    mark = host_inbox().size();
    md_send_ctrl_msg_to_service(0, SVC_ERP, CTRL_REINIT);
    ASSERT_GE(host_wait_report(SVC_ERP, mark), 0);
    EXPECT_TRUE(host_log_has("[3] L2: erp: reinit"));

    md_send_ctrl_msg_to_service(0, SVC_ERP, CTRL_EXIT);
    ASSERT_TRUE(t.wait_ended());
    EXPECT_TRUE(host_log_has("[3] L2: erp: exit"));
}

TEST_F(ErpBody, PeriodZeroMeansNoTimer)
{
    // Set before the thread starts, because the body reports its period in the log line it writes
    // while starting.
    setenv("WCR_PLUGIN_PERIOD_MS", "0", 1);
    {
        service_thread t(SVC_ERP, [] { return erp_main_init(); }, true);
        // EXPECT lets the test run on to the setenv at its end, so a failure here does not leave
        // periodic work off for later tests in the same process.
        EXPECT_EQ(t.entry_result(), 0);
        EXPECT_TRUE(host_log_has("[3] L1: erp_main_init: ERP body running on loop 3, periodic work off"));
    }
    setenv("WCR_PLUGIN_PERIOD_MS", "20", 1);
}

TEST(ErpBodyDeathTest, FailsOnRequest)
{
    if (!WCT_FAULTS)
        GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
    if (!wct::emulated_build())
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set ahead of host_init, so it is in place before any platform code can read
    // it. The child also waits for the thread to end without sending CTRL_EXIT: a failed init must
    // finish the thread by itself.
    EXPECT_EXIT(
        {
            setenv("WCR_FAIL", "erp_main_init:3", 1);
            host_init();
            service_thread t(SVC_ERP, [] { return erp_main_init(); }, true);
            _exit(t.entry_result() == -1 && t.wait_ended() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
