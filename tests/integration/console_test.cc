// SPDX-License-Identifier: MIT
// The "services" menu of the real daemon end to end: golden status output,
// the reinit and restart forms and what each logs, the library's own
// commands and the menus' help, a restart soak, and a shutdown in the
// middle of a restart. The JSON forms, concurrent sessions and the cli's
// exit statuses have files of their own (console_json_test.cc,
// console_sessions_test.cc, tests/cli/cli_daemon_test.cc).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/emulator.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::kTitles;
using wct::pad10;
using wct::parse_status;
using wct::Status;
using wct::status;
using wct::wait_ready;
using wct::npos;
using wct::count_of;
using wct::missing_in_order;
using wct::tasks_of;
using wct::Session;
using wct::kPrepareRestart;
using wct::soak_cycles;
using wct::quiet_threads;
using wct::settle_to;
using wct::join_create_sequence;
using wct::alternates;
using wct::Console;

// What wc_create_services logs for each id once its thread exists.
const char *const kCreated[6] = {"", "PMLO service created!", "Detsched service created!",
                                 "ERP service created!", "Admctrl service created!",
                                 "Energy service created!"};

TEST_F(Console, StatusAfterStartUpWithoutConfiguration)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
    int st = -1;
    std::string out = d.cli({"services", "status"}, &st);
    EXPECT_EQ(st, 0);

    // The ERP thread's id is the one number the test cannot know ahead.
    const std::string erp_prefix = "\nERP_SERVICE3         ";
    size_t at = out.find(erp_prefix);
    ASSERT_NE(at, npos) << out;
    unsigned erp_tid = (unsigned)strtoul(out.c_str() + at + erp_prefix.size(), nullptr, 10);
    std::set<unsigned> tasks = tasks_of(d.pid());
    EXPECT_TRUE(tasks.count(erp_tid)) << "ERP thread " << erp_tid << " is a task of the daemon";
    EXPECT_NE(erp_tid, (unsigned)d.pid());

    const std::string off = "0         0         n         n         n         \n";
    std::string want = "WC ThreadID: " + pad10((unsigned)d.pid()) + " Init handshake comp: n         \n" +
                       kTitles + "PMLO      " + off + "DETSCHED  " + off + "ERP_SERVICE3         " +
                       pad10(erp_tid) + "y         y         n         \n" + "ADMCTRL   " + off +
                       "ENERGYSVC " + off;
    EXPECT_EQ(out, want);
    Status s;
    std::string why;
    EXPECT_TRUE(parse_status(out, &s, &why)) << why;

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(Console, ReinitForms)
{
    start_all();
    Daemon &d = *d_;
    struct Case {
        const char *line;
        const char *out;
        bool cycle;
        int status;
    } cases[] = {
        {"reinit all", "Prepare re-init all services \n", true, 0},
        {"reinit allx", "Prepare re-init all services \n", true, 0},
        {"reinit PMLO", "Unable to reinit single service: 1, please use all \n", false, 4},
        {"reinit ENERGYSVC now", "Unable to reinit single service: 5, please use all \n", false, 4},
        {"reinit pmlo", "", false, 5},
        {"reinit", "", false, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t mark = d.log().size();
        Session s;
        ASSERT_TRUE(s.open() && s.machine());
        std::string out;
        int st = -1;
        ASSERT_TRUE(s.command(std::string("services ") + c.line, &out, &st));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(st, c.status);
        s.close();
        if (!c.cycle) {
            // A cycle that should not have begun would end before the one a
            // "reinit all" begins now: exactly one completes.
            ASSERT_EQ(d.cli({"services", "reinit", "all"}), "Prepare re-init all services \n");
        }
        size_t done = d.wait_log("L1: All services deinit completed", 10000, mark);
        ASSERT_NE(done, npos);
        size_t end = d.wait_log("wlanif_reset_handshake", 5000, done);
        ASSERT_NE(end, npos);
        std::string part = d.log().substr(mark, end - mark);
        for (int id = 1; id <= 5; id++)
            EXPECT_EQ(count_of(part, "Deinit completed for service " + std::to_string(id) + "\n"), 1u)
                << id;
        EXPECT_EQ(missing_in_order(part, {"All services deinit completed", "del_relayfs_frm_poll",
                                          "db_mgr_deinit", "wlanif_reset_handshake"}),
                  "");
        for (const char *svc : {"pmlo", "detsched", "erpservice", "admctrl", "energy"})
            EXPECT_NE(d.wait_log(std::string(svc) + ": reinit", 5000, end), npos) << svc;
        EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
        EXPECT_EQ(count_of(d.log().substr(mark), "All services deinit completed"), 1u);
    }
    EXPECT_EQ(d.count_log(" L0: "), 0);
}

TEST_F(Console, RestartAllRecreatesEveryThreadInOrder)
{
    start_all();
    Daemon &d = *d_;
    Status before = status(d);
    size_t mark = d.log().size();
    int st = -1;
    EXPECT_EQ(d.cli({"services", "restart", "all"}, &st), kPrepareRestart);
    EXPECT_EQ(st, 0);
    // The handler returned only after the whole restart.
    std::string part = d.log().substr(mark);
    std::vector<std::string> order;
    for (int id = 1; id <= 5; id++) {
        order.push_back("wc_join_service: Joining service " + std::to_string(id) + "\n");
        order.push_back("wc_join_service: Joined service " + std::to_string(id) + "\n");
    }
    for (const char *l : {"del_relayfs_frm_poll", "db_mgr_deinit", "wlanif_reset_handshake",
                          "PMLO service created!", "Admctrl service created!",
                          "Detsched service created!", "Energy service created!",
                          "ERP service created!"})
        order.push_back(l);
    EXPECT_EQ(missing_in_order(part, order), "") << part;
    for (int id = 1; id <= 5; id++)
        EXPECT_EQ(count_of(part, "Joined service " + std::to_string(id) + "\n"), 1u);

    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    Status after = status(d);
    std::set<unsigned> tasks = tasks_of(d.pid());
    for (int id = 1; id <= 5; id++) {
        EXPECT_EQ(after.rows[id].id, (unsigned)id);
        EXPECT_NE(after.rows[id].tid, before.rows[id].tid) << id;
        EXPECT_TRUE(tasks.count(after.rows[id].tid)) << id;
        EXPECT_FALSE(tasks.count(before.rows[id].tid)) << "old thread of " << id << " still there";
        EXPECT_EQ(after.rows[id].joinable, "n");
    }

    // The single-service and empty forms join nothing; the handler is
    // synchronous, so nothing can still follow once the answer is there.
    struct Case {
        const char *line, *out;
        int status;
    } cases[] = {
        {"restart ERP_SERVICE", "Unable to stop single service: 3, please all \n", 4},
        {"restart DETSCHEDULER", "Unable to stop single service: 2, please all \n", 4},
        {"restart pmlo", "", 5},
        {"restart", "", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        mark = d.log().size();
        std::string words = std::string("services ") + c.line;
        Session s;
        ASSERT_TRUE(s.open() && s.machine());
        std::string out;
        ASSERT_TRUE(s.command(words, &out, &st));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(count_of(d.log().substr(mark), "wc_join_service"), 0u);
    }
    EXPECT_EQ(status(d).rows[3].tid, after.rows[3].tid);
    EXPECT_EQ(d.count_log(" L0: "), 0);
}

TEST_F(Console, RestartAllWithOnlyTheBuiltInErp)
{
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
    unsigned erp = status(d).rows[3].tid;
    size_t mark = d.log().size();
    EXPECT_EQ(d.cli({"services", "restart", "all"}), kPrepareRestart);
    std::string part = d.log().substr(mark);
    EXPECT_EQ(count_of(part, "wc_join_service: Joined"), 1u);
    EXPECT_EQ(missing_in_order(part, {"Joined service 3\n", "del_relayfs_frm_poll", "db_mgr_deinit",
                                      "wlanif_reset_handshake", "ERP service created!"}),
              "");
    EXPECT_EQ(count_of(part, "service created!"), 1u);
    // The new thread stores its id as its first act, so the table may show
    // the old one until then; its first line of its own comes after that.
    ASSERT_NE(d.wait_log("\\[3\\] L1: Entering evloopRun", 10000, mark), npos) << part;
    Status s = status(d);
    EXPECT_NE(s.rows[3].tid, erp);
    EXPECT_EQ(s.rows[3].created, "y");
    EXPECT_EQ(s.rows[3].init, "y");
    for (int id : {1, 2, 4, 5})
        EXPECT_EQ(s.rows[id].created, "n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}


TEST_F(Console, StartStopAndTheLibraryCommands)
{
    start_all();
    Daemon &d = *d_;
    struct Case {
        const char *line;
        const char *out;
        const char *log;   // the one level-0 line it writes, or null
        int status = 0;
    } cases[] = {
        {"services start pmlo", "", "wc_service_start_handler: Dynamic start/stop not supported currently!", 4},
        {"services stop energy", "", "wc_service_stop_handler: Dynamic start/stop not supported currently!", 4},
        {"services h",
         "h -- list the commands of this menu\n"
         "help -- show every help line of this menu\n"
         "q -- leave this menu (at the top: end the session)\n"
         "status -- print service status\n"
         "reinit -- reinit all services\n"
         "restart -- restart all services\n"
         "start <svc> -- load and start <svc> service\n"
         "stop <svc> -- stop and unload <svc> service\n"
         "show -- services in detail: enabled, thread, uptime, creations, last failure\n"
         "reload -- re-read the configuration file and apply its enable keys\n",
         nullptr},
        {"services help",
         "h -- list the commands of this menu\n"
         "help -- show every help line of this menu\n"
         "q -- leave this menu (at the top: end the session)\n"
         "status -- print service status\n"
         "reinit -- reinit all services\nUsage:\n\tall: reinit all services\n"
         "restart -- restart all services\nUsage:\n\tall: restart all the services\n"
         "start <svc> -- load and start <svc> service\nUsage:\n"
         "\tpmlo: load and start P-MLO service\n"
         "\tdetsched: load and start Deterministic Scheduler service\n"
         "\tadmctrl: load and start Admission control service\n"
         "\tenergy: load and start Energy service\n"
         "stop <svc> -- stop and unload <svc> service\nUsage:\n"
         "\tpmlo: stop and unload P-MLO service\n"
         "\tdetsched: stop and unload Deterministic Scheduler service\n"
         "\tadmctrl: stop and unload Admission control service\n"
         "\tenergy: stop and unload Energy service\n"
         "show -- services in detail: enabled, thread, uptime, creations, last failure\n"
         "reload -- re-read the configuration file and apply its enable keys\n"
         "\tall services are restarted when an enable key changed;\n"
         "\ta changed NetlinkInterface takes a restart of the daemon\n",
         nullptr},
        {"h",
         "h -- list the commands of this menu\n"
         "help -- show every help line of this menu\n"
         "q -- leave this menu (at the top: end the session)\n"
         "services -- Running survice details\n"
         "version -- version and process id of the daemon\n"
         "radio -- radios known to the driver link\n"
         "log -- debug log levels and sinks\n",
         nullptr},
    };
    Session s;
    ASSERT_TRUE(s.open() && s.machine());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t mark = d.log().size();
        std::string out, path;
        int st = -1;
        ASSERT_TRUE(s.command(c.line, &out, &st, &path));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(path, "/");
        std::string part = d.log().substr(mark);
        EXPECT_EQ(count_of(part, " L0: "), c.log ? 1u : 0u) << part;
        if (c.log) {
            EXPECT_EQ(count_of(part, std::string("WC[0] L0: ") + c.log + "\n"), 1u) << part;
        }
        EXPECT_EQ(count_of(part, "loaded dynamically") + count_of(part, "wc_join_service"), 0u);
    }

    // q leaves the menu it is given in, then the session.
    std::string out, path;
    int st = -1;
    ASSERT_TRUE(s.command("services", &out, &st, &path));
    EXPECT_EQ(path, "/services");
    ASSERT_TRUE(s.command("status", &out, &st, &path));
    Status parsed;
    EXPECT_TRUE(parse_status(out, &parsed));
    EXPECT_EQ(path, "/services");
    ASSERT_TRUE(s.command("q", &out, &st, &path));
    EXPECT_EQ(out, "");
    EXPECT_EQ(path, "/");
    ASSERT_TRUE(s.command("services q", &out, &st, &path));
    EXPECT_EQ(out, "");
    EXPECT_EQ(path, "/");
    ASSERT_TRUE(s.command("q", &out, &st, &path));
    EXPECT_EQ(out, "\x01" "bye\n");
    EXPECT_TRUE(s.read_to_close(5000));
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
}

TEST_F(Console, ManyRestartsLeaveNothingBehind)
{
    const int n = soak_cycles();
    // Level 1 keeps the log small over a thousand restarts.
    start_all({{"WCR_DBG_LEVELS", "1"}});
    Daemon &d = *d_;
    Session held;   // paces the settling of session threads
    ASSERT_TRUE(held.open() && held.machine());
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(d.cli({"services", "restart", "all"}), kPrepareRestart);
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    // Once the last cli session's thread has gone.
    const int threads = quiet_threads(d, held);
    const int fds = d.fd_count();
    const long rss = d.rss_kb();
    const size_t joined_before = count_of(d.log(), "Joined service 1\n");

    for (int i = 0; i < n; i++) {
        int st = -1;
        std::string out = d.cli({"services", "restart", "all"}, &st);
        ASSERT_EQ(out, kPrepareRestart) << "restart " << i;
        ASSERT_EQ(st, 0) << "restart " << i;
    }
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5})) << d.cli({"services", "status"});
    std::string log = d.log();
    for (int id = 1; id <= 5; id++) {
        EXPECT_EQ(count_of(log, "Joined service " + std::to_string(id) + "\n"), joined_before + (size_t)n)
            << id;
        EXPECT_EQ(count_of(log, std::string(kCreated[id]) + "\n"), joined_before + (size_t)n + 1) << id;
    }
    EXPECT_EQ(count_of(log, " L0: "), 0u) << "no failure line";

    Status s = status(d);
    std::set<unsigned> tasks = tasks_of(d.pid());
    for (int id = 1; id <= 5; id++) {
        EXPECT_EQ(s.rows[id].created, "y");
        EXPECT_EQ(s.rows[id].init, "y");
        EXPECT_EQ(s.rows[id].joinable, "n");
        EXPECT_TRUE(tasks.count(s.rows[id].tid)) << id;
    }
    EXPECT_LE(settle_to([&] { return d.thread_count(); }, held, threads), threads);
    EXPECT_LE(settle_to([&] { return d.fd_count(); }, held, fds), fds);
    const long grown = d.rss_kb() - rss;
    printf("%d restarts: resident memory %+ld KiB\n", n, grown);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    if (wct::emulated_build())   // every other check of the test has been made
        GTEST_SKIP() << "resident memory not compared: under emulation it is the emulator's, "
                        "whose cache of translated code grows as new paths run";
    // (The sanitizers' own quarantine and history grow with every thread;
    // that build checks for leaks at the exit instead.)
    EXPECT_LT(grown, 4096) << "resident memory grew";
#endif
}


TEST_F(Console, SigtermDuringARestartEndsInOrder)
{
    struct Case {
        const char *what;
        bool slow;        // energy's exit handler takes 300 ms: the signal lands inside the joins
        const char *after;  // the log line the signal waits for, or null for at once
    } cases[] = {
        {"while a join waits", true, "fault_slow_deinit: exit stalls for 300 ms"},
        {"right after the command", false, nullptr},
        {"once the joins are done", false, "wc_join_service: Joined service 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon::Options o;
        o.config = Daemon::config_all_enabled();
        if (c.slow)
            o.plugins = wct::plugins_with_fault("slow_deinit", "libenergysvc.so");
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
        size_t mark = d.log().size();
        Session s;
        ASSERT_TRUE(s.open() && s.machine());
        ASSERT_TRUE(s.send("services restart all\n"));
        if (c.after) {
            ASSERT_NE(d.wait_log(c.after, 10000, mark), npos);
        }
        ASSERT_TRUE(d.signal(SIGTERM));
        EXPECT_EQ(d.wait_exit(30000), 0);
        std::string part = d.log().substr(mark);
        EXPECT_EQ(count_of(part, "Leaving wc executive program"), 1u);
        auto seq = join_create_sequence(part);
        for (int id = 1; id <= 5; id++) {
            // Every thread that was created was joined once before the exit.
            EXPECT_TRUE(alternates(seq[id]) && !seq[id].empty() && seq[id].back() == 'J')
                << id << ": " << seq[id] << "\n" << part;
        }
        // Only creations refused because the shutdown had begun may fail,
        // and the signal's lookup may miss: the walk over the created ids
        // stops at the first one without a thread, and the restart creates
        // them in the order 1, 4, 2, 5, 3 (the signal is then taken as the
        // main thread's, which ends the daemon just the same).
        std::istringstream in(part);
        for (std::string line; std::getline(in, line);)
            if (line.find(" L0: ") != npos) {
                EXPECT_TRUE(line.find("Thread creation for") != npos ||
                            line.find("No service id found for thread id") != npos)
                    << line << "\n" << part;
            }
        EXPECT_EQ(count_of(part, "service cannot join its own thread") +
                      count_of(part, "still has a thread"),
                  0u);
    }
}


} // namespace
