// SPDX-License-Identifier: MIT
// The real daemon supervising the sample and fault plug-ins: start-up
// order, signals, failed set-ups, the deinit / reinit cycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <vector>


#include "support/emulator.h"
#include "support/daemon.h"
#include "support/run.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::Status;
using wct::status;
using wct::wait_ready;
constexpr size_t npos = std::string::npos;

class Supervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for private network and mount namespaces";
    }
};

TEST_F(Supervision, AllFiveStartInOrderAndStopOnSigterm)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    Daemon d(o);
    ASSERT_TRUE(d.start());
    size_t at = 0;
    for (const char *line : {"wc_load_pmlo_lib : pmlo_lib loaded dynamically",
                             "wc_load_detsched_lib : detsched_lib loaded dynamically",
                             "wc_load_admctrl_lib : admctrl_lib loaded dynamically",
                             "wc_load_energysvc_lib : energy_lib loaded dynamically",
                             "wc_load_erpservice_lib : erpservice_lib loaded dynamically",
                             "PMLO service created!", "Admctrl service created!",
                             "Detsched service created!", "Energy service created!",
                             "ERP service created!", "Entering evloopRun, created service bitmap 3e"}) {
        at = d.wait_log(line, 5000, at);
        ASSERT_NE(at, npos) << line;
    }
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    Status s = status(d);
    EXPECT_EQ(s.handshake, "n");  // no driver in this test
    for (int id = 1; id <= 5; id++) {
        EXPECT_EQ(s.rows[id].id, (unsigned)id);
        EXPECT_EQ(s.rows[id].created, "y");
        EXPECT_EQ(s.rows[id].joinable, "n");
    }

    size_t mark = d.log().size();
    ASSERT_TRUE(d.signal(SIGTERM));
    EXPECT_EQ(d.wait_exit(), 0);
    at = d.wait_log("wc_shutdown_signal_handler Received SIGNAL 15 by service 0", 1000, mark);
    EXPECT_NE(at, npos);
    for (int id = 1; id <= 5; id++) {
        at = d.wait_log("wc_join_service: Joined service " + std::to_string(id), 1000, at);
        EXPECT_NE(at, npos) << id;
    }
    // In this order, though not next to each other: the shell's thread of
    // the last status query may log its session's end at any point.
    at = d.wait_log("db_mgr_deinit: ", 1000, at);
    EXPECT_NE(at, npos) << d.log().substr(mark);
    EXPECT_NE(d.wait_log("Leaving wc executive program", 1000, at), npos) << d.log().substr(mark);
}

TEST_F(Supervision, SignalIsReportedForTheServiceWhoseThreadTookIt)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    struct Case {
        const char *what;
        std::string config;
        int target;     // service whose thread gets the signal
        int reported;   // service named in the log line
        bool not_found;
    } cases[] = {
        {"every lower id runs", Daemon::config_all_enabled(), 5, 5, false},
        {"P-MLO not running",
         "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 0\n[energy]\nenable = 1\n[admctrl]\n"
         "enable = 0\n[detsched]\nenable = 0\n[erp]\nenable = 0\n",
         5, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon::Options o;
        o.config = c.config;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log("Entering evloopRun"), npos);
        ASSERT_TRUE(wait_ready(d, {c.target}));
        unsigned tid = status(d).rows[c.target].tid;
        ASSERT_NE(tid, 0u);
        ASSERT_EQ(syscall(SYS_tgkill, d.pid(), tid, SIGINT), 0);
        EXPECT_EQ(d.wait_exit(), 0);
        std::string want = "Received SIGNAL 2 by service " + std::to_string(c.reported);
        size_t at = d.wait_log("\\[" + std::to_string(c.reported) + "\\] L1: wc_shutdown_signal_handler " + want, 1000);
        EXPECT_NE(at, npos);
        EXPECT_EQ(d.count_log("No service id found for thread id " + std::to_string(tid)),
                  c.not_found ? 1 : 0);
        EXPECT_EQ(d.count_log("Leaving wc executive program"), 1);
    }
}

// A thread of process `pid` that waits in one of the system calls `calls`
// (as /proc/<pid>/task/<tid>/syscall tells), once exactly `count` do;
// 0 if they do not within 5 s. Each of the daemon's threads that is not a
// service thread is told by the call it waits in.
unsigned thread_waiting_in(pid_t pid, std::initializer_list<long> calls, size_t count = 1)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (int round = 0; round < 1000; round++) {
        std::vector<unsigned> found;
        if (DIR *d = opendir(task.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                std::string call = wct::read_file(task + "/" + e->d_name + "/syscall");
                char *end;
                long nr = strtol(call.c_str(), &end, 10);
                if (end != call.c_str() && std::find(calls.begin(), calls.end(), nr) != calls.end())
                    found.push_back((unsigned)atoi(e->d_name));
            }
            closedir(d);
        }
        if (found.size() == count)
            return found[0];
        // A thread that has just been started or woken is on its way back
        // to its wait: look again shortly.
        poll(nullptr, 0, 5);
    }
    return 0;
}

// The calls poll() may be made with (AArch64 has ppoll only).
#ifdef SYS_poll
#define WCT_POLL_CALLS SYS_ppoll, SYS_poll
#else
#define WCT_POLL_CALLS SYS_ppoll
#endif

TEST_F(Supervision, ASignalAimedAtAThreadOfNoServiceIsTakenAndShutsDown)
{
    if (wct::emulated_build())
        GTEST_SKIP() << "under emulation /proc/PID/task/*/syscall shows the emulator's system "
                        "calls (the build machine's numbers), so no thread is found by its wait";
    struct Case {
        const char *thread;
        std::initializer_list<long> waits_in;
        int sig;
        bool in_plain_call;  // waits in a call TSan does not treat as blocking
        size_t count = 1;    // threads that wait so (the shell accepts on TCP and its socket)
    } cases[] = {
        {"signal hand-off", {SYS_read}, SIGINT, true},
        {"shell accepting", {SYS_accept4, SYS_accept}, SIGTERM, true, 2},
        {"shell session", {WCT_POLL_CALLS}, SIGINT, false},
        {"shell session", {WCT_POLL_CALLS}, SIGQUIT, false},
    };
    for (const auto &c : cases) {
#if defined(__SANITIZE_THREAD__)
        // TSan's runtime holds a signal taken inside read() or accept() until
        // the call returns, and the call restarts: the handler would not run
        // while nothing else happens. It runs at once inside poll().
        if (c.in_plain_call)
            continue;
#endif
        SCOPED_TRACE(std::string(c.thread) + " thread, signal " + std::to_string(c.sig));
        Daemon d;
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7797);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_NE(d.wait_log("shell: session 1 opened"), npos);
        unsigned tid = thread_waiting_in(d.pid(), c.waits_in, c.count);
        ASSERT_NE(tid, 0u);
        ASSERT_NE(tid, (unsigned)d.pid());
        size_t mark = d.log().size();
        ASSERT_EQ(syscall(SYS_tgkill, d.pid(), tid, c.sig), 0);
        EXPECT_EQ(d.wait_exit(), 0);
        // Without a configuration only ERP (id 3) runs, so no thread but the
        // main one is in the service table: reported for service 0.
        size_t at = d.wait_log("WC\\[0\\] L0: wc_service_get_id_from_tid: No service id found for "
                               "thread id " + std::to_string(tid) + "\n", 1000, mark);
        EXPECT_NE(at, npos);
        EXPECT_NE(d.wait_log("WC\\[0\\] L1: wc_shutdown_signal_handler Received SIGNAL " +
                                 std::to_string(c.sig) + " by service 0\n", 1000, at),
                  npos);
        EXPECT_EQ(d.count_log("Leaving wc executive program"), c.sig == SIGQUIT ? 0 : 1);
        close(fd);
    }
}

// The main loop carries out SIGINT and SIGTERM while it runs; once it has
// ended (the joins), the hand-off thread does: a repeat is still logged at
// once, not after the joins or never.
TEST_F(Supervision, ASignalDuringTheJoinsIsTakenAtOnce)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    // P-MLO, joined first, takes 300 ms to exit: the joins wait for it.
    o.plugins = wct::plugins_with_fault("slow_deinit", "libpmlo.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    size_t mark = d.log().size();
    d.signal(SIGTERM);
    size_t joining = d.wait_log("wc_join_service: Joining service 1\n", 5000, mark);
    ASSERT_NE(joining, npos);
    ASSERT_NE(d.wait_log("fault_slow_deinit: exit stalls for 300 ms", 5000, mark), npos);
    d.signal(SIGINT);
    size_t again = d.wait_log("WC\\[0\\] L1: wc_shutdown_signal_handler Received SIGNAL 2 by "
                              "service 0\n",
                              5000, joining);
    EXPECT_NE(again, npos);
    size_t joined = d.wait_log("wc_join_service: Joined service 1\n", 5000, joining);
    ASSERT_NE(joined, npos);
    EXPECT_LT(again, joined);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.count_log("Leaving wc executive program"), 1);
}

TEST_F(Supervision, ADaemonStartedWithTheSignalsBlockedStillTakesThem)
{
    // A parent may hand its blocked mask on through exec.
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        Daemon::Options o;
        o.blocked_signals = {SIGINT, SIGTERM, SIGQUIT, SIGTRAP};
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
        // Aimed at the main thread, which inherited the mask.
        ASSERT_EQ(syscall(SYS_tgkill, d.pid(), d.pid(), sig), 0);
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_NE(d.wait_log("WC\\[0\\] L1: wc_shutdown_signal_handler Received SIGNAL " +
                                 std::to_string(sig) + " by service 0\n", 1000),
                  npos);
        EXPECT_EQ(d.count_log("No service id found"), 0);
        EXPECT_EQ(d.count_log("Leaving wc executive program"), sig == SIGQUIT ? 0 : 1);
    }
}

TEST_F(Supervision, SigquitEndsAtOnceAndABurstOfSigtermsShutsDownOnce)
{
    {
        Daemon d;
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
        d.signal(SIGQUIT);
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_NE(d.wait_log("Received SIGNAL 3 by service 0", 1000), npos);
        EXPECT_EQ(d.count_log("Leaving wc executive program"), 0);
    }
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("Entering evloopRun"), npos);
    for (int i = 0; i < 100; i++)
        d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(d.count_log("Leaving wc executive program"), 1);
    EXPECT_EQ(d.count_log("Joined service 1$"), 1);
    EXPECT_GE(d.count_log("Received SIGNAL 15"), 1);
}

TEST_F(Supervision, WithoutConfigurationOnlyTheBuiltInErpRuns)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
    ASSERT_NE(d.wait_log("erp_main_init: ERP body running on loop 3"), npos);
    EXPECT_EQ(d.count_log("loaded dynamically"), 0);
    Status s = status(d);
    for (int id : {1, 2, 4, 5}) {
        EXPECT_EQ(s.rows[id].id, 0u);
        EXPECT_EQ(s.rows[id].tid, 0u);
        EXPECT_EQ(s.rows[id].created, "n");
        EXPECT_EQ(s.rows[id].init, "n");
    }
    EXPECT_EQ(s.rows[3].id, 3u);
    EXPECT_EQ(s.rows[3].created, "y");
    EXPECT_EQ(s.rows[3].init, "y");  // preset for ERP without its plug-in
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(Supervision, MissingPluginEndsTheDaemonWithStatusOne)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.empty_plugin_dir = true;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), 1);
    size_t at = d.wait_log("L0: Failed to load PMLO dynamic lib : .*libpmlo.so: cannot open shared object file", 1000);
    EXPECT_NE(at, npos);
    at = d.wait_log("wc_main_init : [0-9]+ : security init init failed", 1000, at);
    EXPECT_NE(at, npos);
    at = d.wait_log("Init failed\n.*db_mgr_deinit: ", 1000, at);
    EXPECT_NE(at, npos);
    EXPECT_EQ(d.count_log("detsched_lib"), 0);
}

// A plug-in calling a function nothing defines is refused when it is
// loaded, with the loader's text naming the symbol, instead of ending the
// daemon at that call later. At start-up that is a failed load (status 1).
TEST_F(Supervision, PluginWithAnUnresolvedSymbolIsRefusedAtStartUp)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.plugins = wct::plugins_with_fault("unresolved", "libadmctrl.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.wait_log("L0: Failed to load Admission Control dynamic lib : .*libadmctrl.so: "
                         "undefined symbol: fault_no_such_call", 1000), npos) << d.log();
    EXPECT_EQ(d.count_log("admctrl_lib loaded dynamically"), 0);
}

// Loaded on demand (a service starting the energy service when told to
// re-initialise), the refusal fails that start only: the daemon runs on
// with its other services ready and shuts down in order.
TEST_F(Supervision, PluginWithAnUnresolvedSymbolIsRefusedOnDemand)
{
    Daemon::Options o;
    o.config = "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 1\n[energy]\nenable = 0\n"
               "[admctrl]\nenable = 1\n[detsched]\nenable = 1\n[erp]\nenable = 1\n";
    o.plugins = wct::plugins_with_fault("starts_energy", "libadmctrl.so");
    o.plugins["libenergysvc.so"] = wct::build_path("tests/plugins/unresolved/libenergysvc.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4}));
    int st = -1;
    d.cli({"services", "reinit", "all"}, &st);
    EXPECT_EQ(st, 0);
    ASSERT_NE(d.wait_log("fault_starts_energy: service_start\\(5\\) = -1"), npos) << d.log();
    EXPECT_NE(d.wait_log("L0: Failed to load ENERGYSVC dynamic lib : .*libenergysvc.so: "
                         "undefined symbol: fault_no_such_call", 1000), npos) << d.log();
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4}));
    wct::Status s = wct::status(d);
    EXPECT_EQ(s.rows[5].created, "n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.wait_log("Leaving wc executive program", 1000), npos);
}

TEST_F(Supervision, FailedSetUpEndsOnlyThatService)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    struct Case {
        const char *what;
        std::map<std::string, std::string> plugins;
        std::vector<std::pair<std::string, std::string>> env;
        int id;
        const char *line;
    } cases[] = {
        {"entry fails", wct::plugins_with_fault("entry_fails", "libdetsched.so"), {}, 2,
         "wc_detsched_service : [0-9]+ : detsched service init failed"},
        {"entry symbol missing", wct::plugins_with_fault("no_entry", "libadmctrl.so"), {}, 4,
         "wc_admctrl_service : [0-9]+ : admctrl service init failed"},
        {"wlanif_service_init fails", {}, {{"WCR_FAIL", "wlanif_service_init:5"}}, 5,
         "wc_energy_service : [0-9]+ : wlanif init failed"},
    };
    bool left_out = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.env.empty() && !WCT_FAULTS) {
            left_out = true;
            continue;
        }
        Daemon::Options o;
        o.config = Daemon::config_all_enabled();
        o.plugins = c.plugins;
        o.env = c.env;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log(std::string("L0: ") + c.line), npos);
        std::vector<int> others;
        for (int id = 1; id <= 5; id++)
            if (id != c.id)
                others.push_back(id);
        ASSERT_TRUE(wait_ready(d, {others[0], others[1], others[2], others[3]}));
        Status s = status(d);
        EXPECT_EQ(s.rows[c.id].created, "y");
        EXPECT_EQ(s.rows[c.id].init, "n");
        EXPECT_EQ(s.rows[c.id].joinable, "y");
        EXPECT_EQ(d.count_log("\\[" + std::to_string(c.id) + "\\] L1: Entering evloopRun"), 0);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_EQ(d.count_log("Joined service " + std::to_string(c.id)), 1);
    }
    if (left_out)
        GTEST_SKIP() << "the other cases passed; \"wlanif_service_init fails\" needs fault injection "
                        "(WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
}

TEST_F(Supervision, ReinitAllRunsTheWholeCycle)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    // One service's deinit takes a while: the cycle waits for it.
    o.plugins = wct::plugins_with_fault("slow_deinit", "libenergysvc.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    size_t mark = d.log().size();
    int st = -1;
    EXPECT_EQ(d.cli({"services", "reinit", "all"}, &st), "Prepare re-init all services \n");
    EXPECT_EQ(st, 0);
    size_t at = mark;
    for (int id = 1; id <= 5; id++)
        EXPECT_NE(d.wait_log("L1: Deinit completed for service " + std::to_string(id), 5000, mark), npos) << id;
    at = d.wait_log("All services deinit completed", 5000, mark);
    ASSERT_NE(at, npos);
    at = d.wait_log("del_relayfs_frm_poll", 1000, at);
    EXPECT_NE(at, npos);
    at = d.wait_log("db_mgr_deinit", 1000, at);
    EXPECT_NE(at, npos);
    at = d.wait_log("wlanif_reset_handshake", 1000, at);
    EXPECT_NE(at, npos);
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    EXPECT_EQ(d.count_log("All services deinit completed"), 1);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(Supervision, ABlockingEntryDoesNotHoldTheOthers)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.plugins = wct::plugins_with_fault("slow_entry", "libpmlo.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 3e"), npos);
    // The others reach their loops while P-MLO's entry still blocks.
    size_t pmlo = d.wait_log("wc_pmlo_service : pmlo service init done", 5000);
    ASSERT_NE(pmlo, npos);
    for (int id = 2; id <= 5; id++) {
        size_t other = d.wait_log("\\[" + std::to_string(id) + "\\] L1: Entering evloopRun", 1000);
        ASSERT_NE(other, npos);
        EXPECT_LT(other, pmlo) << id;
    }
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

} // namespace
