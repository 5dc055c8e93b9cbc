// SPDX-License-Identifier: MIT
// Start-up order: the platform calls of every stage, their arguments, and
// the log lines between them, on the main thread.
#include <stdio.h>

#include <unistd.h>

#include <algorithm>
#include <regex>

#include "core/core.h"
#include "core_fixture.h"
#include "services/services.h"

// Runs the daemon's main inside the test process against the fake platform and compares the calls
// and log lines it recorded. A forced evloopIsAbort result ends the main loop at its first check,
// so main goes through start-up and shutdown and returns to the test. The failing start-up exits
// the process instead, so it runs in a child whose records are read from its stderr. The fake's
// records, wcs and the service state are global and outlive each run, so repeated runs within one
// test have to reset them.
int wc_test_main(int argc, char **argv);  // main, renamed for the tests

namespace {

class StartupTest : public CoreTest {};

TEST_F(StartupTest, StagesRunInOrderWithTheirArguments)
{
    // A writable array, because mkstemp puts the final name in place of the Xs. The file stays
    // empty: the option values come from fake_profile_set, and only the path has to be usable.
    char conf[] = "/tmp/wct_conf_XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    close(fd);
    fake_profile_set(1, "NetlinkInterface", "wlan0");
    for (int section : {3, 9, 8, 7, 4})
        fake_profile_set(section, "enable", "0");
    // A set result takes precedence over the fake's own abort flag, so the loop stops before any
    // evloopOnce, and none is listed below.
    fake_result("evloopIsAbort", 1);

    char arg0[] = "wlcoord", arg1[] = "-C";
    char *argv[] = {arg0, arg1, conf, nullptr};
    ASSERT_EQ(wc_test_main(3, argv), 0);
    unlink(conf);

    std::string path = std::string("\"") + conf + "\"";
    // With every option at 0 only service 3 is created, hence bitmap 8 (1 << 3) and a single join.
    std::vector<std::string> want = {
        "dbgInit1(0,\"WC\",\"WCR_DBG_LEVELS\")",
        "dbgModuleFind(0,\"wc_main\")",
        "log L2[0] Entering main of wc executive program",
        "profile_init(0," + path + ")",
        "evloopFdAdd(0,fd)",
        "profile_get_opts(0,1,\"NetlinkInterface\")",
        "log L1[0] wc_main_read_config: config file interface len = 7",
        "log L1[0] wc_main_read_config: config file interface = wlan0",
        "profile_get_opts_int(0,3,\"enable\")",
        "log L1[0] wc_main_read_config: config PMLO Enable = 0",
        "profile_get_opts_int(0,9,\"enable\")",
        "log L1[0] wc_main_read_config: config Energysvc Enable = 0",
        "profile_get_opts_int(0,8,\"enable\")",
        "log L1[0] wc_main_read_config: config AdmCtrl Enable = 0",
        "profile_get_opts_int(0,7,\"enable\")",
        "log L1[0] wc_main_read_config: config detsched Enable = 0",
        "profile_get_opts_int(0,4,\"enable\")",
        "log L1[0] wc_main_read_config: config ERP service = 0",
        "cmdSubMenuAdd(0,\"services\")",
        "cmdSubMenuAdd(0,\"version\")",
        "log L2[0] wc_main_init : N : initializing",
        "md_init(0)",
        "wlanif_init()",
        "db_mgr_init()",
        "cshInit(7797)",
        "md_do_listen_init_cb(0)",
        "md_listen_table_register(0,10,0)",
        "md_listen_table_register(0,1,13)",
        "log L1[0] ERP service created!",
        "log L1[0] Entering evloopRun, created service bitmap 8",
        "evloopRunPrepare(0)",
        "log L2[0] wc_run : N : starting",
        "evloopIsAbort(0)",
        "evloopFdDel(0,fd)",
        "log L1[0] wc_join_service: Joining service 3",
        "log L1[0] wc_join_service: Joined service 3",
        "db_mgr_deinit()",
        "log L1[0] Leaving wc executive program",
    };
    // SIGINT and SIGTERM are taken by the main loop from stage 9 until it
    // has ended: the same reading end both times.
    std::vector<std::string> calls = normalized(fake_calls_on(gettid()));
    // The descriptor number differs between runs. The first match fixes it, later ones must equal
    // it, and each is rewritten to "fd" so that the list can be compared as a whole.
    std::string stop_fd;
    for (std::string &c : calls) {
        std::smatch m;
        if (!std::regex_match(c, m, std::regex("evloopFd(Add|Del)\\(0,([0-9]+)\\)")))
            continue;
        if (stop_fd.empty())
            stop_fd = m[2];
        EXPECT_EQ(m[2].str(), stop_fd) << c;
        // `m` refers to the characters of `c`, so it must be read before `c` changes; the
        // right-hand side is complete before the assignment.
        c = "evloopFd" + m[1].str() + "(0,fd)";
    }
    EXPECT_EQ(calls, want);
    // The debug module's switch word is set once, right after the lookup.
    EXPECT_EQ(wcs.dbg->on, 1u);
    // Bit 3 is preset for ERP without its plug-in, before its thread runs.
    EXPECT_TRUE(wc_init_done_get() & (1u << SVC_ERP));
    // The bit reported as bitmap 8 at start-up is cleared again by the time main returns.
    EXPECT_EQ(wc_created_get(), 0);
}

TEST_F(StartupTest, NoArgumentsRunsWithANullPathAndOnlyErp)
{
    fake_result("evloopIsAbort", 1);
    char arg0[] = "wlcoord";
    char *argv[] = {arg0, nullptr};
    ASSERT_EQ(wc_test_main(1, argv), 0);
    auto calls = fake_calls_on(gettid());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "profile_init(0,null)"), calls.end());
    EXPECT_TRUE(fake_has_log("wc_main_read_config: No NL Interface configured", 0));
    // Without an interface name the integer options are not even asked for.
    EXPECT_TRUE(fake_calls_of("profile_get_opts_int").empty());
    EXPECT_TRUE(fake_has_log("Entering evloopRun, created service bitmap 8", 1));
}

TEST_F(StartupTest, LaterConfigPathReplacesEarlierOne)
{
    char conf[] = "/tmp/wct_conf_XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    close(fd);
    fake_result("evloopIsAbort", 1);
    struct Case {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"-C", "/nonexistent/a.conf", "-C", conf}, std::string("\"") + conf + "\""},
        {{"-C", conf, "-C", "/nonexistent/a.conf"}, "null"},
        // "-d" after "-C" is the path, unreadable: no detach, null path.
        {{"-C", "-d"}, "null"},
    };
    for (const auto &c : cases) {
        fake_reset();
        // fake_reset has just dropped all results; without this one the loop would wait for an
        // abort.
        fake_result("evloopIsAbort", 1);
        // Keeps the path of the previous case from passing for this one's, which matters where
        // null is expected.
        wcs.conf_file = nullptr;
        // The arguments need writable storage that outlives the call; `argv` points into these
        // strings, so `store` must not change afterwards.
        std::vector<std::string> store = c.args;
        std::vector<char *> argv;
        static char arg0[] = "wlcoord";
        argv.push_back(arg0);
        for (auto &a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The count includes arg0 but not the closing null: four arguments give 5.
        ASSERT_EQ(wc_test_main((int)store.size() + 1, argv.data()), 0);
        EXPECT_EQ(fake_calls_of("profile_init").at(0), "profile_init(0," + c.path + ")") << c.args[1];
        EXPECT_EQ(wcs.daemonize, 0);
        // The finished run began a shutdown, after which the next case could not create its
        // service thread.
        services_shutdown_reset();
    }
    unlink(conf);
}

TEST_F(StartupTest, MainInitFailureEndsWithStatusOneAfterDatabaseDeinit)
{
    // Set before the child starts, so that it inherits the variable and prints each recorded call.
    setenv("FAKE_TRACE", "1", 1);
    auto run = [] {
        fake_result("wlanif_init", -1);
        char arg0[] = "wlcoord";
        char *argv[] = {arg0, nullptr};
        wc_test_main(1, argv);
    };
    // The closing `$` demands that db_mgr_deinit, directly after the "Init failed" line, is the
    // last thing written.
    EXPECT_EXIT(run(),
        ::testing::ExitedWithCode(1),
        "wlanif_init\\(\\)\n.*wlanif init failed\n.*Init failed\ndb_mgr_deinit\\(\\)\n$");
    unsetenv("FAKE_TRACE");
}

} // namespace
