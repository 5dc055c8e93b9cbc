// The real daemon supervising the sample and fault plug-ins: start-up
// order, signals, failed set-ups, the deinit / reinit cycle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>


#include "emulator.h"
#include "harness.h"
#include "status.h"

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
    EXPECT_NE(d.wait_log("db_mgr_deinit: .*\n.*Leaving wc executive program", 1000, at), npos);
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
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
