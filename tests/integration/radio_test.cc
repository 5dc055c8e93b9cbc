// SPDX-License-Identifier: MIT
// The real daemon and wlcoord-drvsim: the road of a driver loss end to end,
// many unload/load cycles in a row, payloads of the services reaching the
// driver, payloads without a driver, and bad input from the driver.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/run.h"
#include "support/shell_client.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::Process;

constexpr size_t npos = std::string::npos;
const char *const kServices[] = {"pmlo", "detsched", "erpservice", "admctrl", "energy"};

int soak_cycles()
{
    const char *s = getenv("WCR_SOAK");
    int n = s ? atoi(s) : 500;
    return n > 0 ? n : 500;
}

// Every service and the handshake ready, as the operator sees it.
bool all_ready(Daemon &d)
{
    wct::Status s = wct::status(d);
    return s.handshake == "y" && wct::ready(s, {1, 2, 3, 4, 5});
}

// True when drvsim's stats list a non-zero count for service `id`.
bool has_payloads(const std::string &stats, int id)
{
    std::string key = "stats src=" + std::to_string(id) + " value=0 count=";
    size_t at = stats.find(key);
    return at != npos && at + key.size() < stats.size() && stats[at + key.size()] >= '1' &&
           stats[at + key.size()] <= '9';
}

class Radio : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for a private network namespace";
    }
    void start_drvsim(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {wct::bin_path("wlcoord-drvsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("wlan0");
        ASSERT_TRUE(drv_.start(argv));
        ASSERT_NE(drv_.wait_output("drvsim: listening on"), npos);
    }
    void start_daemon(std::vector<std::pair<std::string, std::string>> env = {})
    {
        Daemon::Options o;
        o.config = Daemon::config_all_enabled("wlan0");
        o.env = env;
        d_ = std::make_unique<Daemon>(o);
        ASSERT_TRUE(d_->start());
    }
    // One unload/load cycle, to its end on both sides: the held HELLO shows
    // that the daemon's cycle ran to its end (the handshake reset), and the
    // daemon's handshake line that the answer to it completes. drvsim says
    // "announced" once it has sent the answer, which may be before the
    // daemon has read it; the log mark is taken while the HELLO is held, so
    // it lies after the previous cycle's handshake line and before this one.
    void cycle()
    {
        size_t mark = drv_.output().size();
        ASSERT_TRUE(drv_.write_line("unload"));
        ASSERT_NE(drv_.wait_output("drvsim: hello seq=\\d+ held", 10000, mark), npos)
            << drv_.output().substr(mark);
        size_t log_mark = d_->log().size();
        mark = drv_.output().size();
        ASSERT_TRUE(drv_.write_line("load"));
        ASSERT_NE(drv_.wait_output("drvsim: announced", 10000, mark), npos);
        ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete", 10000, log_mark), npos)
            << d_->log().substr(log_mark);
        // A cycle ends with init_done full again. A service still on its
        // way through CTRL_REINIT when the next CTRL_DEINIT comes takes no
        // part in that next cycle, which would make the counts below vary.
        ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    }
    // The handshake completes independently of the services' CTRL_REINIT
    // handling, so their bits may still be on the way when it is logged.
    bool wait_all_ready(int timeout_ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!all_ready(*d_))
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        return true;
    }
    // Waits until the daemon holds no more than `fds` descriptors and
    // `threads` threads again: a wlcoord-cli session that just ended may
    // still be closing on the daemon's side (its socket and session
    // thread), at the end as well as when the figures were first taken.
    bool wait_counts(int fds, int threads, int timeout_ms = 10000)
    {
        size_t from = d_->log().size();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (d_->fd_count() > fds || d_->thread_count() > threads) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // The session's end is not logged at level 1: wake on any log
            // change or after a short bound, whichever comes first.
            d_->wait_log("\\n(?!)", (int)std::min<long>(left.count(), 20), from);
        }
        return true;
    }
    void TearDown() override
    {
        if (d_ && d_->pid() > 0) {
            d_->signal(SIGTERM);
            EXPECT_EQ(d_->wait_exit(20000), 0) << "orderly exit (and no leak under ASan)";
        }
        if (drv_.pid() > 0) {
            drv_.write_line("quit");
            drv_.wait_exit(5000);
        }
    }
    Process drv_;
    std::unique_ptr<Daemon> d_;
};

// The radio table's machine form says what its text form says, as valid
// JSON (Python's parser reads it), numbers as numbers.
TEST_F(Radio, RadioShowHasAMachineFormThatMatchesItsText)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    start_drvsim({"--wiphys", "2", "--ifaces", "3"});
    start_daemon();
    ASSERT_NE(drv_.wait_output("drvsim: announced 2 wiphys"), npos);
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    int st = -1;
    std::string text = d_->cli({"radio", "show"}, &st);
    ASSERT_EQ(st, 0) << text;
    // "wiphy slot=S name=N index=I valid=V ifs=K" -> "N I V K", one a line.
    std::string want;
    std::regex wiphy("wiphy slot=\\d+ name=(\\S+) index=(-?\\d+) valid=(\\d+) ifs=(\\d+)");
    for (std::sregex_iterator m(text.begin(), text.end(), wiphy), end; m != end; ++m)
        want += (*m)[1].str() + " " + (*m)[2].str() + " " + (*m)[3].str() + " " + (*m)[4].str() + "\n";
    ASSERT_NE(want, "") << text;
    std::string json = d_->cli({"-j", "radio", "show"}, &st);
    ASSERT_EQ(st, 0) << json;
    std::string got = wct::python_on_json(json,
        "assert d['driver_link']=='sim', d['driver_link']\n"
        "assert d['wiphy_count']==2 and d['init_done']==63, d\n"
        "assert d['link'][0]['record']=='link', d['link']\n"
        "assert d['link'][0]['connected']==1 and d['link'][0]['sent']==0, d['link']\n"
        "assert d['link'][0]['handshake']=='complete', d['link']\n"
        "for w in d['wiphys']:\n"
        "  assert len(w['interfaces'])==w['if_count'], w\n"
        "  print(w['name'], w['index'], w['valid'], w['if_count'])\n");
    EXPECT_EQ(got, want) << json;
}

// The daemon's mappings, as its /proc/PID/maps lists them.
std::string maps_of(Daemon &d) { return wct::read_file("/proc/" + std::to_string(d.pid()) + "/maps"); }

// A build with the nl80211 link uses it unless the simulated one is asked
// for by name: a daemon started before cfg80211 is loaded waits for it (and
// says so once) instead of staying on the simulated link for good. Only the
// nl80211 link maps its module and the netlink library.
TEST_F(Radio, TheLinkIsNl80211UnlessTheSimulatedOneIsAskedFor)
{
    const char *def = WCT_NL80211 ? "nl80211" : "sim";
    const char *def_why = WCT_NL80211 ? "the default" : "no nl80211 in this build";
    const bool family_absent = access("/sys/module/cfg80211", F_OK) != 0;
    struct Case {
        const char *value;  // of WCR_DRIVER_LINK; "" as unset
        const char *link, *why;
        bool refused;  // the value is refused with a level-0 line
    } cases[] = {
        {"", def, def_why, false},
        {"sim", "sim", "WCR_DRIVER_LINK", false},
        {"nl80211x", def, def_why, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("WCR_DRIVER_LINK=") + c.value);
        start_daemon({{"WCR_DRIVER_LINK", c.value}});
        std::string line = std::string("driver link ") + c.link + " \\(" + c.why + "\\)";
        ASSERT_NE(d_->wait_log("wlanif_init: " + line), npos) << d_->log();
        EXPECT_EQ(d_->count_log("L0: wlanif_init: WCR_DRIVER_LINK=\\S* is neither nl80211 nor sim"),
                  c.refused ? 1 : 0);
        if (strcmp(c.link, "nl80211") == 0 && family_absent) {
            ASSERT_NE(d_->wait_log("Entering evloopRun"), npos) << d_->log();
            EXPECT_EQ(d_->count_log("nl80211 not offered by the kernel yet; waiting for cfg80211"), 1)
                << d_->log();
        }
        std::string show = d_->cli({"radio", "show"});
        EXPECT_EQ(show.rfind(std::string("link ") + c.link + " ", 0), 0u) << show;
        std::string maps = maps_of(*d_);
        ASSERT_NE(maps.find("libwcplat.so"), npos) << maps;
        bool nl = strcmp(c.link, "nl80211") == 0;
        EXPECT_EQ(maps.find("/wcplat-nl80211.so") != npos, nl) << maps;
        EXPECT_EQ(maps.find("/libnl-") != npos, nl) << maps;
        d_->signal(SIGTERM);
        ASSERT_EQ(d_->wait_exit(20000), 0);
        d_.reset();
    }
}

// A daemon whose nl80211 module is missing (a broken installation) does
// not start on another link: it ends with the reason.
TEST_F(Radio, TheNl80211LinkWithoutItsModuleEndsTheStartWithTheReason)
{
    if (!WCT_NL80211)
        GTEST_SKIP() << "no nl80211 link in this build";
    wct::TempDir root("wct_nomodule.");
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(mkdir(root.file("bin").c_str(), 0755), 0);
    // The platform library where the daemon's search path finds it, its
    // module left out.
    const std::string lib = std::string("bin/") + WCT_PRIVATE_LIBDIR;
    ASSERT_EQ(wct::run({"mkdir", "-p", root.file(lib)}), 0);
    ASSERT_TRUE(wct::copy_file(wct::bin_path("wlcoord"), root.file("bin/wlcoord")));
    ASSERT_TRUE(wct::copy_file(wct::bin_path(WCT_PRIVATE_LIBDIR "/libwcplat.so.1"),
                               root.file(lib + "/libwcplat.so.1")));
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    o.program = root.file("bin/wlcoord");
    o.env = {{"WCR_DRIVER_LINK", "nl80211"}};
    d_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(d_->start());
    EXPECT_EQ(d_->wait_exit(20000), 1) << d_->log();
    EXPECT_EQ(d_->count_log("L0: wlanif_init: cannot load the nl80211 link: " + root.path() + "/" + lib +
                            "/wcplat-nl80211\\.so: cannot open shared object file"),
              1)
        << d_->log();
    EXPECT_EQ(d_->count_log("wc_main_init : \\d+ : wlanif init failed"), 1) << d_->log();
    EXPECT_EQ(d_->count_log("Entering evloopRun"), 0) << d_->log();
    d_.reset();
}

// services restart all with a driver attached makes a new handshake, not a
// new announcement of the radio table: nothing of the table is written or
// logged again, while what the driver changes meanwhile is, with the
// table's own line.
TEST_F(Radio, RestartAllMakesANewHandshakeWithoutRewritingTheTable)
{
    start_drvsim({"--wiphys", "2", "--ifaces", "2"});
    start_daemon();
    ASSERT_NE(drv_.wait_output("drvsim: announced 2 wiphys"), npos);
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    const std::string table = d_->cli({"radio", "show"});
    // The radio table's lines in the log from `from` on.
    const std::regex table_line("wc_add_to_wiphy_list|wc_update_wiphy_entry|wc_get_wiphy_from_index|"
                                "wc_del_from|wiphy \\S+ \\(index \\d+\\) removed");
    auto table_lines = [&](size_t from) {
        std::vector<std::string> out;
        std::istringstream in(d_->log().substr(from));
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, table_line))
                out.push_back(line.substr(line.find(": ") + 2));
        return out;
    };
    struct Round {
        const char *name;
        const char *driver;  // said to drvsim as the restart begins
        std::vector<std::string> lines;
    } rounds[] = {
        {"nothing changes", nullptr, {}},
        {"the driver adds a wiphy", "add-wiphy phy7 7", {"wc_add_to_wiphy_list: adding wiphy=phy7"}},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.name);
        size_t log_mark = d_->log().size(), mark = drv_.output().size();
        if (r.driver) {
            ASSERT_TRUE(drv_.write_line(r.driver));
        }
        EXPECT_NE(d_->cli({"services", "restart", "all"}).find("Prepare restart all services"), npos);
        ASSERT_NE(drv_.wait_output("drvsim: handshake seq=\\d+ \\(daemon in sync\\)", 10000, mark),
                  npos)
            << drv_.output().substr(mark);
        ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete", 10000, log_mark), npos);
        ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
        if (r.driver) {
            ASSERT_NE(d_->wait_log("adding wiphy=phy7", 10000, log_mark), npos);
            EXPECT_NE(d_->cli({"radio", "show"}).find("name=phy7 index=7 valid=1"), npos);
        } else {
            EXPECT_EQ(d_->cli({"radio", "show"}), table);
        }
        EXPECT_EQ(drv_.output().find("announced", mark), npos) << drv_.output().substr(mark);
        EXPECT_EQ(table_lines(log_mark), r.lines);
    }
}

TEST_F(Radio, DriverUnloadRunsTheDeinitCycleInOrder)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    start_drvsim({"--wiphys", "2", "--ifaces", "2"});
    start_daemon();
    ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete"), npos);
    ASSERT_NE(drv_.wait_output("drvsim: announced 2 wiphys"), npos);
    // Every service counts in the cycle only once it is ready.
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    size_t from = d_->log().size();
    ASSERT_TRUE(drv_.write_line("unload"));

    size_t lost = d_->wait_log("wc_del_from_wiphy_list : no valid wiphys, looks like driver has unloaded", 10000, from);
    ASSERT_NE(lost, npos);
    size_t all = d_->wait_log("L1: All services deinit completed", 10000, lost);
    ASSERT_NE(all, npos) << d_->log().substr(from);
    std::string log = d_->log();
    for (int id = 1; id <= 5; id++) {
        std::string part = log.substr(lost, all - lost);
        EXPECT_NE(part.find("Deinit completed for service " + std::to_string(id) + "\n"), npos)
            << "service " << id;
    }
    size_t relay = d_->wait_log("del_relayfs_frm_poll", 5000, all);
    size_t db = d_->wait_log("db_mgr_deinit", 5000, relay);
    size_t hs = d_->wait_log("wlanif_reset_handshake: new handshake", 5000, db);
    ASSERT_NE(relay, npos);
    ASSERT_NE(db, npos);
    ASSERT_NE(hs, npos);
    for (const char *s : kServices)
        EXPECT_NE(d_->wait_log(std::string(s) + ": reinit", 5000, hs), npos) << s;

    ASSERT_NE(drv_.wait_output("drvsim: hello seq=\\d+ held"), npos);
    size_t mark = d_->log().size();
    ASSERT_TRUE(drv_.write_line("load"));
    ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete", 5000, mark), npos);
    EXPECT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
}

TEST_F(Radio, ManyCyclesWithPayloadsLeaveNothingBehind)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    const int n = soak_cycles();
    start_drvsim({"--wiphys", "2", "--ifaces", "2", "--quiet"});
    // Level 1 keeps the log small over hundreds of cycles; the services
    // report to the driver every 2 ms meanwhile.
    start_daemon({{"WCR_DBG_LEVELS", "1"}, {"WCR_PLUGIN_PERIOD_MS", "2"}});
    ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete"), npos);
    ASSERT_NE(drv_.wait_output("drvsim: announced 2 wiphys"), npos);
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    for (int i = 0; i < 5; i++)
        cycle();
    const int fds = d_->fd_count(), threads = d_->thread_count();
    const long rss = d_->rss_kb();
    for (int i = 0; i < n - 1 && !HasFatalFailure(); i++)
        cycle();
    ASSERT_FALSE(HasFatalFailure());
    cycle();
    ASSERT_FALSE(HasFatalFailure());
    const int total = n + 5;
    EXPECT_EQ(d_->count_log("wlanif: handshake with the driver complete"), total + 1);
    EXPECT_EQ(d_->count_log("All services deinit completed"), total);
    for (int id = 1; id <= 5; id++)
        EXPECT_EQ(d_->count_log("Deinit completed for service " + std::to_string(id) + "\n"), total)
            << "service " << id;
    EXPECT_EQ(d_->count_log("wc_del_from_wiphy_list : no valid wiphys"), total);
    EXPECT_EQ(d_->count_log(" L0: "), 0) << "no failure line";
    EXPECT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    EXPECT_TRUE(wait_counts(fds, threads))
        << "fds " << d_->fd_count() << " (were " << fds << "), threads " << d_->thread_count()
        << " (were " << threads << ")";
// The sanitizers' allocators keep freed memory (quarantine, shadow): the
// resident figure means something only in a plain build.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    if (wct::emulated_build())   // every other check of the test has been made
        GTEST_SKIP() << "resident memory not compared: under emulation it is the emulator's, "
                        "whose cache of translated code grows as new paths run";
    EXPECT_LT(d_->rss_kb() - rss, 4096) << "resident memory grew";
#else
    (void)rss;
#endif

    size_t mark = drv_.output().size();
    ASSERT_TRUE(drv_.write_line("stats"));
    ASSERT_NE(drv_.wait_output("drvsim: stats total=\\d+", 5000, mark), npos);
    std::string stats = drv_.output().substr(mark);
    for (int id = 1; id <= 5; id++)
        EXPECT_TRUE(has_payloads(stats, id))
            << "payloads of service " << id << ":\n" << stats;
}

TEST_F(Radio, PayloadsWithoutDriverAreDroppedAndCountedThenFlowOnceItComes)
{
    start_daemon({{"WCR_PLUGIN_PERIOD_MS", "5"}});
    ASSERT_NE(d_->wait_log("wlanif: driver wlcoord-drv/wlan0 not reachable"), npos);
    ASSERT_NE(d_->wait_log("no driver connected, payload of service \\d+ value 0 dropped \\(\\d+ so far\\)"),
              npos);
    start_drvsim({"--wiphys", "1"});
    ASSERT_NE(drv_.wait_output("drvsim: handshake seq=1", 60000), npos);
    ASSERT_NE(drv_.wait_output("drvsim: payload src=[1-5] value=0 len=\\d+", 10000), npos);
}

TEST_F(Radio, BadInputFromTheDriverChangesNothing)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    start_drvsim({"--wiphys", "2", "--ifaces", "2"});
    start_daemon({{"WCR_DBG_LEVELS", "1"}});
    ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete"), npos);
    ASSERT_NE(drv_.wait_output("drvsim: announced 2 wiphys"), npos);
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    size_t from = d_->log().size();
    const char *bad[] = {
        "raw 0100",
        "raw 10000000120000000000000000000000",
        "raw ffffff7f120000000000000000000000",
        "raw 14000000990000000000000000000000ffffffff",
        "raw 180000001200000000000000000000000800020070687930",
        "raw 1000000016000000000000000000000000",
        "junk 65536",
        "junk 300000",
    };
    for (const char *b : bad)
        ASSERT_TRUE(drv_.write_line(b));
    ASSERT_TRUE(drv_.write_line("flood 100000"));
    ASSERT_NE(drv_.wait_output("drvsim: flood sent 100000", 120000), npos);
    EXPECT_GE(d_->count_log("L0: wlanif: (malformed frame|driver message type|frame of more)"), 7);

    // The table still holds exactly the two wiphys: unloading removes them
    // and starts one cycle, which ends with a new handshake.
    cycle();
    ASSERT_NE(d_->wait_log("wc_del_from_wiphy_list : no valid wiphys", 10000, from), npos);
    EXPECT_EQ(d_->count_log("wc_del_from_wiphy_list : no valid wiphys"), 1);
    EXPECT_EQ(d_->count_log("cant del wiphy since list empty"), 0);
    EXPECT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
}

// Names are the driver's to choose: a line feed, an escape sequence that
// would set the terminal's title, a C1 control (CSI as UTF-8). The radio
// table shows them escaped, each record on its one line, to an operator on
// the bare socket (as nc -U) and through wlcoord-cli alike.
TEST_F(Radio, NamesFromTheDriverReachTheOperatorEscaped)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    start_drvsim({"--wiphys", "1", "--ifaces", "1"});
    start_daemon();
    ASSERT_NE(drv_.wait_output("drvsim: announced 1 wiphys"), npos);
    // The two looks below compare the whole text, init_done included: the
    // services finish their set-up first.
    ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    for (const char *line : {"add-wiphy a\\x0ab 7", "add-wiphy \\x1b]2;t\\x07 8",
                             "add-wiphy c\\xc2\\x9b 9", "add-if 7 i\\x09\\x7ff"})
        ASSERT_TRUE(drv_.write_line(line));
    const char *const shown[] = {"wiphy slot=1 name=a\\nb index=7 valid=1 ifs=1\n",
                                 "wiphy slot=2 name=\\x1b]2;t\\x07 index=8 valid=1 ifs=0\n",
                                 "wiphy slot=3 name=c\\xc2\\x9b index=9 valid=1 ifs=0\n",
                                 "if slot=1 name=i\\t\\x7ff data="};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    for (;;) {   // each look is one round trip of the cli
        int st = -1;
        text = d_->cli({"radio", "show"}, &st);
        ASSERT_EQ(st, 0) << text;
        if (text.find("if slot=1 ") != npos || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    for (const char *s : shown)
        EXPECT_NE(text.find(s), npos) << s << "\n" << text;
    std::regex record("(link|init_done|wiphy|band|if|vendor)[ =].*");
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        ASSERT_NE(nl, npos) << text;
        EXPECT_TRUE(std::regex_match(text.substr(at, nl - at), record)) << text.substr(at, nl - at);
    }

    wct::ShellClient nc;
    ASSERT_TRUE(nc.connect_unix(d_->shell_socket()));
    std::string plain;
    ASSERT_TRUE(nc.take_until("wlcoord> ", &plain));
    ASSERT_TRUE(nc.send("radio show\n"));
    ASSERT_TRUE(nc.take_until("wlcoord> ", &plain));
    EXPECT_EQ(plain, text);   // the cli shows the shell's text as it came: all of it printable
}

// A driver loss when no service holds an init bit: nothing is enabled and
// the built-in ERP body fails its set-up, so no service can report. The
// cycle completes at once, the handshake is reset, and the daemon
// handshakes again when the driver is back, cycle after cycle (the bit 3
// the completion presets belongs to no thread and is not waited for).
TEST_F(Radio, DriverLossWithNoServiceInitialisedIsRecovered)
{
    if (!WCT_FAULTS)
        GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
    start_drvsim({"--wiphys", "1"});
    Daemon::Options o;
    o.config = "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 0\n[energy]\nenable = 0\n"
               "[admctrl]\nenable = 0\n[detsched]\nenable = 0\n[erp]\nenable = 0\n";
    o.env = {{"WCR_FAIL", "erp_main_init"}};
    d_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(d_->start());
    ASSERT_NE(d_->wait_log("erp lib init failed"), npos) << d_->log();
    ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete"), npos);
    ASSERT_NE(drv_.wait_output("drvsim: announced 1 wiphys"), npos);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        size_t from = d_->log().size(), mark = drv_.output().size();
        ASSERT_TRUE(drv_.write_line("unload"));
        size_t all = d_->wait_log("L1: All services deinit completed", 10000, from);
        ASSERT_NE(all, npos) << d_->log().substr(from);
        EXPECT_NE(d_->wait_log("wlanif_reset_handshake", 5000, all), npos);
        ASSERT_NE(drv_.wait_output("drvsim: hello seq=\\d+ held", 10000, mark), npos);
        size_t log_mark = d_->log().size();
        ASSERT_TRUE(drv_.write_line("load"));
        ASSERT_NE(d_->wait_log("wlanif: handshake with the driver complete", 10000, log_mark), npos)
            << d_->log().substr(log_mark);
        EXPECT_EQ(wct::status(*d_).handshake, "y");
    }
    EXPECT_EQ(d_->count_log("All services deinit completed"), 3);
}

} // namespace
