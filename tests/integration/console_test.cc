// SPDX-License-Identifier: MIT
// The operator console end to end: the "services" menu of the real daemon,
// driven through wlcoord-cli and through raw shell sessions. Golden status
// output, the reinit and restart forms, the library's own commands, a
// restart soak with and without concurrent sessions, overlapping restarts
// and a shutdown in the middle of one, and the shell's bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "support/daemon.h"
#include "support/run.h"
#include "support/clock.h"
#include "support/shell_client.h"
#include "status.h"
#include "wlcoord/version.h"

namespace {

using wct::Daemon;
using wct::Process;
using wct::now_ms;
using wct::kNames;
using wct::kTitles;
using wct::pad10;
using wct::parse_status;
using wct::Status;
using wct::status;
using wct::wait_ready;
constexpr size_t npos = std::string::npos;
constexpr int kPort = 7797;

// What wc_create_services logs for each id once its thread exists.
const char *const kCreated[6] = {"", "PMLO service created!", "Detsched service created!",
                                 "ERP service created!", "Admctrl service created!",
                                 "Energy service created!"};
const char kBusy[] = "busy: the shell already serves 16 sessions, try again later\n";
const char kPrepareRestart[] = "Prepare restart all services \n";

int soak_cycles()
{
    const char *s = getenv("WCR_SOAK");
    int n = s ? atoi(s) : 1000;
    return n > 0 ? n : 1000;
}

std::set<unsigned> tasks_of(pid_t pid)
{
    std::set<unsigned> t;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return t;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            t.insert((unsigned)atoi(e->d_name));
    closedir(d);
    return t;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// Each needle found after the previous one; the first one missing, or "".
std::string missing_in_order(const std::string &text, const std::vector<std::string> &needles)
{
    size_t at = 0;
    for (const auto &n : needles) {
        at = text.find(n, at);
        if (at == npos)
            return n;
        at += n.size();
    }
    return "";
}

// A raw connection to the shell, as nc or a hand-written client would use,
// closed at once when it goes (without waiting for the shell's side).
struct Session : wct::ShellClient {
    ~Session() { abort(); }
    bool open(const std::string &addr = "127.0.0.1") { return connect(kPort, addr); }
};

// wlcoord-cli on the socket of `d`, with its standard error in the same
// text.
int cli_all(Daemon &d, const std::vector<std::string> &words, std::string *out)
{
    std::vector<std::string> argv = {wct::bin_path("wlcoord-cli"), "-s", d.shell_socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    return wct::run(argv, out, 30000, {}, true);
}

// Waits until `probe()` is at most `want`, each look paced by a round trip
// on a session held open (a closed session's thread ends just after its
// socket closes).
template <typename F> int settle_to(F probe, Session &s, int want, int timeout_ms = 10000)
{
    int64_t deadline = now_ms() + timeout_ms;
    int n = probe();
    while (n > want && now_ms() < deadline) {
        if (!s.command("", nullptr))
            break;
        n = probe();
    }
    return n;
}

// The daemon's thread count with no closed session's thread left: the
// least of a few looks, each after a round trip on a held session.
int quiet_threads(Daemon &d, Session &s)
{
    int least = d.thread_count();
    for (int i = 0; i < 50 && s.command("", nullptr); i++)
        least = std::min(least, d.thread_count());
    return least;
}

// Per service, the order of its joins (J) and creations (C) in `log`. A
// creation is told by the new thread's own first loop line, not by the
// creator's "... service created!": the creator logs that once
// pthread_create has returned, and on a loaded machine the thread may have
// run, been told to exit and been joined by then. The thread's own line is
// written before it ends, so before any join of it returns.
std::map<int, std::string> join_create_sequence(const std::string &log)
{
    std::map<int, std::string> seq;
    std::istringstream in(log);
    auto ends_with = [](const std::string &line, const std::string &tail) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (std::string line; std::getline(in, line);) {
        for (int id = 1; id <= 5; id++) {
            if (line.find(" WC[0] ") != npos &&
                ends_with(line, "wc_join_service: Joined service " + std::to_string(id)))
                seq[id] += 'J';
            if (ends_with(line, "[" + std::to_string(id) + "] L1: Entering evloopRun"))
                seq[id] += 'C';
        }
    }
    return seq;
}

// Joins and creations alternate, beginning with a join: no thread joined
// twice, none created over one that was not joined.
bool alternates(const std::string &seq)
{
    for (size_t i = 0; i < seq.size(); i++)
        if (seq[i] != (i % 2 == 0 ? 'J' : 'C'))
            return false;
    return true;
}

// The last few KiB of a file (a daemon's standard error, for a report).
std::string tail_of(const std::string &path)
{
    std::string s = wct::read_file(path);
    return s.size() > 8192 ? s.substr(s.size() - 8192) : s;
}

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        WCT_SKIP_WITHOUT_SOCK_DIAG();   // every test here talks to the shell
    }
    // All five sample services, ready.
    void start_all(std::vector<std::pair<std::string, std::string>> env = {},
                   std::map<std::string, std::string> plugins = {})
    {
        Daemon::Options o;
        o.config = Daemon::config_all_enabled();
        o.env = std::move(env);
        o.plugins = std::move(plugins);
        d_ = std::make_unique<Daemon>(o);
        ASSERT_TRUE(d_->start());
        ASSERT_TRUE(wait_ready(*d_, {1, 2, 3, 4, 5})) << d_->cli({"services", "status"});
    }
    void TearDown() override
    {
        if (!d_ || d_->pid() <= 0)
            return;
        if (d_->process().running())
            d_->signal(SIGTERM);
        int st = d_->wait_exit(30000);
        EXPECT_EQ(st, 0) << "orderly exit (and no leak under ASan); the daemon's standard error:\n"
                         << tail_of(d_->dir().file("stderr.txt"));
    }
    std::unique_ptr<Daemon> d_;
};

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

// Every wrong, missing or refused argument of the "services" menu (and of
// the log menu): the operator sees the same text as before, a script sees
// wlcoord-cli fail, and the machine mode says which kind of failure it was.
TEST_F(Console, RefusedAndWrongArgumentsFailTheCli)
{
    start_all();
    Daemon &d = *d_;
    const char *const kNotSupported = "Dynamic start/stop not supported currently!";
    // What wlcoord-cli says on standard error when the shell printed nothing.
    const std::string kRefused = "wlcoord-cli: refused (status 4); see the daemon's log\n";
    const std::string kBadArgument = "wlcoord-cli: a missing, unknown or invalid argument (status 5)\n";
    struct Case {
        const char *line;
        const char *out;     // printed text, as it always was
        int status;          // in the machine mode's end marker
        const char *log;     // the level-0 line it writes, or null
        std::string said;    // wlcoord-cli's standard error when out is empty
    } cases[] = {
        {"services reinit", "", 5, nullptr, kBadArgument},
        {"services reinit pmlo", "", 5, nullptr, kBadArgument},
        {"services reinit 9", "", 5, nullptr, kBadArgument},
        {"services reinit PMLO", "Unable to reinit single service: 1, please use all \n", 4, nullptr},
        {"services reinit ERP_SERVICE", "Unable to reinit single service: 3, please use all \n", 4, nullptr},
        {"services restart", "", 5, nullptr, kBadArgument},
        {"services restart pmlo", "", 5, nullptr, kBadArgument},
        {"services restart 9", "", 5, nullptr, kBadArgument},
        {"services restart PMLO", "Unable to stop single service: 1, please all \n", 4, nullptr},
        {"services restart ENERGYSVC", "Unable to stop single service: 5, please all \n", 4, nullptr},
        {"services start", "", 4, "wc_service_start_handler", kRefused},
        {"services start pmlo", "", 4, "wc_service_start_handler", kRefused},
        {"services start PMLO", "", 4, "wc_service_start_handler", kRefused},
        {"services stop", "", 4, "wc_service_stop_handler", kRefused},
        {"services stop PMLO", "", 4, "wc_service_stop_handler", kRefused},
        {"services frobnicate", "unknown command 'frobnicate' -- h lists the commands\n", 1, nullptr},
        {"log level", nullptr, 5, nullptr},
        {"log level 100", nullptr, 5, nullptr},
        {"log level x", nullptr, 5, nullptr},
        {"log level nosuch=1", "log level: no module named \"nosuch\"; names match exactly, see \"log show\"\n",
         5, nullptr},
    };
    printf("%-30s %-6s %-4s %s\n", "command", "status", "exit", "printed");
    Session s;
    ASSERT_TRUE(s.open() && s.machine());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t mark = d.log().size();
        std::string out, path;
        int st = -1;
        ASSERT_TRUE(s.command(c.line, &out, &st, &path));
        if (c.out)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out.rfind("usage: log level [MODULE=]N", 0), 0u) << out;
        EXPECT_EQ(st, c.status);
        std::vector<std::string> words;
        std::istringstream in(c.line);
        for (std::string w; in >> w;)
            words.push_back(w);
        std::string said;
        int rc = cli_all(d, words, &said);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(said, out.empty() ? c.said : out);   // the same text, on standard error
        printf("%-30s %-6d %-4d %s\n", c.line, st, rc, out.substr(0, out.find('\n')).c_str());
        std::string part = d.log().substr(mark);
        if (c.log)
            EXPECT_EQ(count_of(part, std::string("WC[0] L0: ") + c.log + ": " + kNotSupported + "\n"), 2u)
                << part;
        else
            EXPECT_EQ(count_of(part, " L0: "), 0u) << part;
    }
    // What worked still exits 0.
    std::string out;
    EXPECT_EQ(cli_all(d, {"services", "status"}, &out), 0) << out;
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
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

TEST_F(Console, RestartsWithTwentySessionsAskingForStatus)
{
    const int n = soak_cycles();
    start_all({{"WCR_DBG_LEVELS", "1"}});
    Daemon &d = *d_;
    Session held;
    ASSERT_TRUE(held.open() && held.machine());
    const int threads = quiet_threads(d, held);
    const int fds = d.fd_count();

    // The restarts come through one wlcoord-cli reading commands from a
    // pipe: it holds its session, so the bound never turns it away.
    Process restarter;
    ASSERT_TRUE(restarter.start({wct::bin_path("wlcoord-cli"), "-s", d.shell_socket()}, {}, true));
    // Its session is open once it has answered; only then may the clients
    // crowd the shell.
    ASSERT_TRUE(restarter.write_line("services status"));
    size_t at = restarter.wait_output("ThreadID  Created", 30000);
    ASSERT_NE(at, npos) << restarter.output();

    // Twenty clients ask for the status meanwhile: ten wlcoord-cli
    // processes in a row, ten raw sessions of ten commands each. With the
    // two sessions above, more than the shell's 16 can ask at once: an
    // answer is either a well-formed table or the busy line.
    struct Tally {
        int tables = 0, busy = 0;
        std::string bad;
    };
    std::vector<Tally> tally(20);
    std::atomic<bool> stop{false};
    auto cli_loop = [&](Tally *t) {
        // The cli's own wait (-t) ends before the test's, so a daemon that
        // stops answering shows as the cli's time-out line, not as a kill.
        const std::vector<std::string> argv = {wct::bin_path("wlcoord-cli"), "-t", "20", "-s",
                                               d.shell_socket(), "services", "status"};
        while (!stop.load() && t->bad.empty()) {
            wct::Ran r = wct::run_with_input(argv, "", 30000);
            Status s;
            std::string why;
            if (r.status == 0 && r.err.empty() && parse_status(r.out, &s, &why))
                t->tables++;
            else if (r.status == 1 && r.out.empty() && r.err == std::string("wlcoord-cli: ") + kBusy)
                t->busy++;
            else
                t->bad = r.fate + " after " + std::to_string((int)r.ms) + " ms; stdout '" + r.out +
                         "' stderr '" + r.err + "' " + why;
        }
    };
    auto raw_loop = [&](Tally *t) {
        while (!stop.load() && t->bad.empty()) {
            Session s;
            if (!s.open()) {
                t->bad = std::string("connect: ") + strerror(s.error());
                return;
            }
            if (!s.machine()) {
                if (s.read_to_close(10000) && s.text() == kBusy)
                    t->busy++;
                else
                    t->bad = "neither served nor busy: " + s.text();
                continue;
            }
            for (int i = 0; i < 10 && t->bad.empty(); i++) {
                std::string out, why;
                int st = -1;
                Status parsed;
                if (s.command("services status", &out, &st) && st == 0 && parse_status(out, &parsed, &why))
                    t->tables++;
                else
                    t->bad = "bad answer: " + out + " " + why;
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; i++)
        clients.emplace_back(i < 10 ? std::function<void(Tally *)>(cli_loop)
                                    : std::function<void(Tally *)>(raw_loop),
                             &tally[i]);

    int done = 0;
    for (; done < n; done++) {
        if (!restarter.write_line("services restart all"))
            break;
        at = restarter.wait_output("Prepare restart all services \n", 60000, at);
        if (at == npos)
            break;
    }
    stop = true;
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(done, n) << restarter.output().substr(0, 2000);
    restarter.close_stdin();
    EXPECT_EQ(restarter.wait_exit(30000), 0);

    int tables = 0, busy = 0;
    for (size_t i = 0; i < tally.size(); i++) {
        EXPECT_EQ(tally[i].bad, "") << "client " << i;
        EXPECT_GT(tally[i].tables, 0) << "client " << i;
        tables += tally[i].tables;
        busy += tally[i].busy;
    }
    RecordProperty("status_tables", tables);
    RecordProperty("busy_answers", busy);
    printf("%d restarts; %d status tables and %d busy answers to the 20 clients\n", done, tables, busy);
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5})) << d.cli({"services", "status"});
    std::string log = d.log();
    for (int id = 1; id <= 5; id++)
        EXPECT_EQ(count_of(log, "Joined service " + std::to_string(id) + "\n"), (size_t)n) << id;
    EXPECT_EQ(count_of(log, " L0: "), 0u) << "no failure line";
    EXPECT_LE(settle_to([&] { return d.thread_count(); }, held, threads), threads);
    EXPECT_LE(settle_to([&] { return d.fd_count(); }, held, fds), fds);
}

TEST_F(Console, TwoRestartsAtOnceStayConsistent)
{
    start_all();
    Daemon &d = *d_;
    Session held;
    ASSERT_TRUE(held.open() && held.machine());
    const int threads = quiet_threads(d, held);
    size_t mark = d.log().size();
    const int rounds = 20;
    for (int r = 0; r < rounds; r++) {
        Session a, b;
        ASSERT_TRUE(a.open() && a.machine() && b.open() && b.machine());
        // Both lines leave before either answer is read.
        ASSERT_TRUE(a.send("services restart all\n") && b.send("services restart all\n"));
        ASSERT_NE(a.read_until("\x01" "end 0 /\n", 30000), npos) << a.text();
        ASSERT_NE(b.read_until("\x01" "end 0 /\n", 30000), npos) << b.text();
        EXPECT_EQ(count_of(a.text() + b.text(), kPrepareRestart), 2u);
    }
    // The last creation of each service is told by its new thread, which
    // may not have run yet when the answers came.
    for (int id = 1; id <= 5; id++) {
        size_t last = d.log().rfind("Joined service " + std::to_string(id) + "\n");
        ASSERT_NE(last, npos) << id;
        ASSERT_NE(d.wait_log("\\[" + std::to_string(id) + "\\] L1: Entering evloopRun", 10000, last), npos)
            << id;
    }
    std::string part = d.log().substr(mark);
    auto seq = join_create_sequence(part);
    for (int id = 1; id <= 5; id++) {
        EXPECT_EQ(seq[id].size(), (size_t)(4 * rounds)) << id << ": " << seq[id];
        EXPECT_TRUE(alternates(seq[id])) << id << ": " << seq[id];
        EXPECT_EQ(count_of(part, "Joining service " + std::to_string(id) + "\n"), (size_t)(2 * rounds));
    }
    EXPECT_EQ(count_of(part, " L0: "), 0u) << part;

    // What the table says is what runs.
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    Status s = status(d);
    std::set<unsigned> tasks = tasks_of(d.pid()), tids;
    for (int id = 1; id <= 5; id++) {
        EXPECT_TRUE(tasks.count(s.rows[id].tid)) << id;
        tids.insert(s.rows[id].tid);
    }
    EXPECT_EQ(tids.size(), 5u);
    EXPECT_LE(settle_to([&] { return d.thread_count(); }, held, threads), threads);
    EXPECT_EQ(d.thread_count(), threads) << "no service thread lost or left over";
}

// Two operators at once, round after round: two "reinit all" (the second
// joins the pending cycle or starts the next one), or a "restart all"
// beside a "reinit all" (the restart ends and creates the threads during
// the cycle). Every cycle completes; no service is left waiting for a
// CTRL_REINIT that never comes.
TEST_F(Console, TwoOperatorsAtOnceNeverWedgeTheCycle)
{
    start_all();
    Daemon &d = *d_;
    struct Case {
        const char *first, *second;
        int rounds;
    } cases[] = {
        {"services reinit all\n", "services reinit all\n", 30},
        {"services restart all\n", "services reinit all\n", 15},
    };
    for (const Case &c : cases) {
        for (int r = 0; r < c.rounds; r++) {
            SCOPED_TRACE(std::string(c.first) + c.second + std::to_string(r));
            size_t rmark = d.log().size();
            Session a, b;
            ASSERT_TRUE(a.open() && a.machine() && b.open() && b.machine());
            ASSERT_TRUE(a.send(c.first) && b.send(c.second));
            ASSERT_NE(a.read_until("\x01" "end 0 /\n", 30000), npos) << a.text();
            ASSERT_NE(b.read_until("\x01" "end 0 /\n", 30000), npos) << b.text();
            ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}))
                << d.cli({"services", "status"}) << d.log().substr(rmark);
        }
        // Nothing is left pending: one more reinit runs a whole cycle.
        size_t mark = d.log().size();
        ASSERT_EQ(d.cli({"services", "reinit", "all"}), "Prepare re-init all services \n");
        size_t done = d.wait_log("L1: All services deinit completed", 10000, mark);
        ASSERT_NE(done, npos) << d.log().substr(mark);
        EXPECT_NE(d.wait_log("wlanif_reset_handshake", 5000, done), npos);
        EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(d.count_log(" L0: "), 0);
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

TEST_F(Console, ShellBoundsHoldWithTheRealDaemon)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("shell: serving 127.0.0.1:7797"), npos);

    // A hundred sessions at once, before any other: sixteen are served,
    // the others told the shell is busy and closed.
    std::vector<std::unique_ptr<Session>> many;
    for (int i = 0; i < 100; i++) {
        many.push_back(std::make_unique<Session>());
        ASSERT_TRUE(many.back()->open()) << i << ": " << strerror(many.back()->error());
    }
    int served = 0, busy = 0;
    for (auto &s : many) {
        if (s->read_until("wlcoord> ", 10000) != npos) {
            served++;
            continue;
        }
        if (s->closed() && s->text() == kBusy)
            busy++;
        else
            ADD_FAILURE() << "neither banner nor busy: '" << s->text() << "'";
    }
    EXPECT_EQ(served, 16);
    EXPECT_EQ(busy, 84);
    // Turned away is outside input: limited on every sink, the rest counted
    // (told below).
    const std::string turned_away = "L1: shell: 16 sessions open, new connection turned away";
    EXPECT_LE(d.count_log(turned_away), 20);
    for (auto &s : many) {
        if (s->closed())
            continue;
        std::string out;
        Status parsed;
        ASSERT_TRUE(s->machine());
        ASSERT_TRUE(s->command("services status", &out));
        EXPECT_TRUE(parse_status(out, &parsed)) << out;
    }
    many.clear();
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));

    // A line over the bound is refused with a message; the session goes on.
    Session s;
    ASSERT_TRUE(s.open() && s.machine());
    std::string out, path;
    int st = -1;
    ASSERT_TRUE(s.command("services status " + std::string(3000, 'x'), &out, &st));
    EXPECT_EQ(out, "line too long (more than 1024 bytes), ignored\n");
    EXPECT_EQ(st, 2);
    ASSERT_TRUE(s.command("services status", &out, &st, &path));
    Status parsed;
    EXPECT_TRUE(parse_status(out, &parsed)) << out;
    EXPECT_EQ(st, 0);
    EXPECT_EQ(path, "/");
    EXPECT_EQ(d.count_log("Joining service"), 0);

    // Loopback 127.0.0.1 only: not another loopback address, not IPv6.
    Session other;
    EXPECT_FALSE(other.open("127.0.0.2"));
    EXPECT_EQ(other.error(), ECONNREFUSED);
    int fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(kPort);
    a6.sin6_addr = in6addr_loopback;
    EXPECT_NE(connect(fd6, reinterpret_cast<sockaddr *>(&a6), sizeof a6), 0);
    close(fd6);
    // The kernel's table: one listener on the port, bound to 127.0.0.1.
    std::ifstream tcp("/proc/net/tcp");
    std::vector<std::string> listeners;
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":1E75")
            listeners.push_back(local);
    }
    EXPECT_EQ(listeners, std::vector<std::string>{"0100007F:1E75"});
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30000), 0);
    const std::string log = d.log();
    const std::regex told(R"(L1: dbg: (\d+) similar lines suppressed, the last: shell: 16 sessions open)");
    int held = 0;
    for (std::sregex_iterator m(log.begin(), log.end(), told), end; m != end; ++m)
        held += std::stoi((*m)[1]);
    EXPECT_EQ(d.count_log(turned_away) + held, 84);
}

TEST_F(Console, ASessionClosedDuringARestartHarmsNothing)
{
    // Energy's exit handler takes 300 ms: the operator leaves meanwhile.
    start_all({}, wct::plugins_with_fault("slow_deinit", "libenergysvc.so"));
    Daemon &d = *d_;
    Status before = status(d);
    size_t mark = d.log().size();
    {
        Session s;
        ASSERT_TRUE(s.open() && s.machine());
        ASSERT_TRUE(s.send("services restart all\n"));
        ASSERT_NE(d.wait_log("fault_slow_deinit: exit stalls for 300 ms", 10000, mark), npos);
    }
    ASSERT_NE(d.wait_log("ERP service created!", 10000, mark), npos);
    ASSERT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
    Status after = status(d);
    for (int id = 1; id <= 5; id++)
        EXPECT_NE(after.rows[id].tid, before.rows[id].tid) << id;
    std::string part = d.log().substr(mark);
    EXPECT_EQ(missing_in_order(part, {"Joined service 5\n", "wlanif_reset_handshake",
                                      "PMLO service created!", "ERP service created!"}),
              "");
    EXPECT_EQ(count_of(part, " L0: "), 0u) << part;
    // The next operator is served as usual.
    EXPECT_EQ(d.cli({"services", "restart", "all"}), kPrepareRestart);
}

} // namespace

namespace {

using wct::python_on_json;

// The schema of "services show" as docs/console.md gives it, checked, and
// one line per service: id name enabled created initialised exited
// has-thread has-uptime creations last_failure.
const char kShowSummary[] =
    "top={'pid','version','health','init_done','main_thread_id','main_responding','driver',"
    "'services'}\n"
    "assert set(d)==top, set(d)\n"
    "assert set(d['driver'])=={'interface','handshake'}\n"
    "assert isinstance(d['driver']['handshake'],bool)\n"
    "print('pid',d['pid'],'health',d['health'],'init_done',d['init_done'],"
    "'handshake',d['driver']['handshake'],"
    "'main',d['main_thread_id']>0)\n"
    "keys={'id','name','enabled','created','initialised','exited','thread_id','responding',"
    "'uptime_s','creations','last_failure'}\n"
    "for s in d['services']:\n"
    "  assert set(s)==keys, set(s)\n"
    "  for k in ('enabled','created','initialised','exited'): assert isinstance(s[k],bool)\n"
    "  u=s['uptime_s']\n"
    "  assert u is None or (isinstance(u,int) and 0<=u<3600)\n"
    "  print(s['id'],s['name'],int(s['enabled']),int(s['created']),int(s['initialised']),"
    "int(s['exited']),int(s['thread_id']>0),int(u is not None),s['creations'],s['last_failure'])\n";

} // namespace

TEST_F(Console, ServicesShowAndVersionForPeopleAndMachines)
{
    // The P-MLO plug-in's entry fails: its failure line is what show reports.
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.plugins = wct::plugins_with_fault("entry_fails", "libpmlo.so");
    d_ = std::make_unique<Daemon>(o);
    Daemon &d = *d_;
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("pmlo service init failed"), npos);
    ASSERT_TRUE(wait_ready(d, {2, 3, 4, 5}));
    const std::string pid = std::to_string(d.pid());

    std::string out;
    ASSERT_EQ(cli_all(d, {"-j", "services", "show"}, &out), 0) << out;
    std::string sum = python_on_json(out, kShowSummary);
    // No driver here: the handshake bit stays clear.
    std::regex want("pid " + pid + " health degraded init_done 60 handshake False main True\n"
                    "1 PMLO 1 1 0 1 1 1 1 wc_pmlo_service : [0-9]+ : pmlo service init failed\n"
                    "2 DETSCHED 1 1 1 0 1 1 1 None\n"
                    "3 ERP_SERVICE 1 1 1 0 1 1 1 None\n"
                    "4 ADMCTRL 1 1 1 0 1 1 1 None\n"
                    "5 ENERGYSVC 1 1 1 0 1 1 1 None\n");
    EXPECT_TRUE(std::regex_match(sum, want)) << sum << "\nfrom\n" << out;

    // A restart creates every thread again; the failure stays the last one.
    size_t mark = d.log().size();
    ASSERT_EQ(d.cli({"services", "restart", "all"}), kPrepareRestart);
    ASSERT_NE(d.wait_log("pmlo service init failed", 10000, mark), npos);
    ASSERT_TRUE(wait_ready(d, {2, 3, 4, 5}));
    ASSERT_EQ(cli_all(d, {"--json", "services", "show"}, &out), 0) << out;
    sum = python_on_json(out, kShowSummary);
    EXPECT_NE(sum.find("\n1 PMLO 1 1 0 1 1 1 2 wc_pmlo_service : "), npos) << sum;
    EXPECT_NE(sum.find("\n5 ENERGYSVC 1 1 1 0 1 1 2 None\n"), npos) << sum;

    // The text form: the same facts for people.
    ASSERT_EQ(cli_all(d, {"services", "show"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("wlcoord " WLCOORD_VERSION ", pid " + pid + "; driver wlan0: handshake not done; "
                        "init_done 0x003c\n", 0), 0u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nPMLO +1 +y +y +n +y +[0-9]+ +[0-9]+ +2 +"
                                                  "wc_pmlo_service : [0-9]+ : pmlo service init failed\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nERP_SERVICE 3 +y +y +y +n +[0-9]+ +[0-9]+ +2 +-\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nhealth: degraded \\(degraded: PMLO \\(wc_pmlo_service : "
                                                  "[0-9]+ : pmlo service init failed\\); waiting for the "
                                                  "driver\\)\n$")))
        << out;

    // version, in both forms, and the client's own.
    ASSERT_EQ(cli_all(d, {"version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord " WLCOORD_VERSION " (pid " + pid + ")\n");
    ASSERT_EQ(cli_all(d, {"-j", "version"}, &out), 0);
    EXPECT_EQ(python_on_json(out, "print(sorted(d.items()))"),
              "[('name', 'wlcoord'), ('pid', " + pid + "), ('version', '" WLCOORD_VERSION "')]\n");
    ASSERT_EQ(cli_all(d, {"--version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord-cli " WLCOORD_VERSION "\n");

    // A command without a machine form fails under -j, its text on stderr.
    EXPECT_EQ(cli_all(d, {"-j", "services", "status"}, &out), 1);
    EXPECT_NE(out.find("this command has no JSON form\n"), npos) << out;
}

// Two daemons in one network namespace: the second without TCP. Each
// operator's cli reaches its own daemon through that daemon's socket; a
// third daemon given the first one's socket leaves it to its holder.
TEST_F(Console, EachDaemonIsReachedThroughItsOwnSocket)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    d_ = std::make_unique<Daemon>(o);
    Daemon &first = *d_;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(wait_ready(first, {1, 2, 3, 4, 5}));

    Daemon::Options o2 = o;
    o2.env = {{"WCR_SHELL_TCP", "0"}};
    Daemon second(o2);
    ASSERT_TRUE(second.start());
    ASSERT_NE(second.wait_log("shell: serving " + second.shell_socket()), npos);
    ASSERT_TRUE(wait_ready(second, {1, 2, 3, 4, 5}));
    EXPECT_NE(first.shell_socket(), second.shell_socket());

    for (Daemon *d : {&first, &second}) {
        int st = -1;
        EXPECT_EQ(d->cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(d->pid()) + ")\n");
        EXPECT_EQ(st, 0);
        std::string out;
        ASSERT_EQ(cli_all(*d, {"-j", "services", "show"}, &out), 0) << out;
        EXPECT_EQ(python_on_json(out, "print(d['pid'])"), std::to_string(d->pid()) + "\n");
        printf("daemon pid %d, socket %s: version says \"%s\"\n", (int)d->pid(),
               d->shell_socket().c_str(), d->cli({"version"}).c_str());
    }
    // TCP reaches the first one only: the second serves no port.
    std::string out;
    EXPECT_EQ(wct::run({wct::bin_path("wlcoord-cli"), "-p", "7797", "version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.count_log("serving 127.0.0.1"), 0);

    // The first one's socket, asked for by another: refused, named.
    Daemon::Options o3 = o;
    o3.env = {{"WCR_SHELL_TCP", "0"}, {"WCR_SHELL_SOCKET", first.shell_socket()}};
    Daemon third(o3);
    ASSERT_TRUE(third.start());
    EXPECT_NE(third.wait_log("L0: shell: " + first.shell_socket() + " is held by another live daemon"),
              npos);
    int st = -1;
    EXPECT_EQ(first.cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(first.pid()) + ")\n");
    for (Daemon *d : {&second, &third}) {
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(30000), 0);
    }
}

// A daemon that does not answer (stopped, or wedged) is given up after
// -t seconds, said on standard error, with a status of its own that a
// script tells from a refusal (1); the daemon is none the worse for it.
TEST_F(Console, CliGivesUpOnADaemonThatDoesNotAnswer)
{
    start_all();
    Daemon &d = *d_;
    ASSERT_TRUE(d.signal(SIGSTOP));
    struct Resume {
        Daemon &d;
        ~Resume() { d.signal(SIGCONT); }
    } resume{d};
    const std::string said =
        "wlcoord-cli: the shell did not answer within 1 s; giving up (-t sets the wait)\n";
    const std::string cli = wct::bin_path("wlcoord-cli");
    for (const char *input : {"", "services status\n"}) {   // one shot, lines from a pipe
        SCOPED_TRACE(input);
        std::vector<std::string> argv = {cli, "-s", d.shell_socket(), "-t", "1"};
        if (!*input)
            argv.insert(argv.end(), {"services", "status"});
        int64_t t0 = now_ms();
        wct::Ran r = wct::run_with_input(argv, input, 30000);
        int64_t took = now_ms() - t0;
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said);
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 20000);
    }
    ASSERT_TRUE(d.signal(SIGCONT));
    int st = -1;
    EXPECT_EQ(d.cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(d.pid()) + ")\n");
    EXPECT_EQ(st, 0);
}

namespace {

// wlcoord-cli on a terminal of its own (a pty), as an operator types.
class Terminal {
  public:
    Terminal(const std::string &socket, const std::string &home)
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "dumb", 1);
            // Through the emulator on a cross build.
            std::vector<std::string> words = wct::emulated({wct::bin_path("wlcoord-cli"), "-s", socket});
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Terminal()
    {
        if (pid_ > 0 && wait_exit(0) == -1) {
            kill(pid_, SIGKILL);
            wait_exit(5000);
        }
        if (slave_ >= 0)
            close(slave_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Keys reach the cli only once its line editor has the terminal in raw
    // mode: typed while it is still cooked (between two lines), a Ctrl-D is
    // taken by the terminal itself as the end of an empty cooked line and
    // never reaches the editor.
    bool type(const std::string &keys)
    {
        return wait_raw() && write(fd_, keys.data(), keys.size()) == (ssize_t)keys.size();
    }
    bool wait_raw(int timeout_ms = 10000)
    {
        if (slave_ < 0)
            slave_ = open(ptsname(fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            termios t{};
            if (slave_ < 0 || tcgetattr(slave_, &t) != 0)
                return false;
            if (!(t.c_lflag & ICANON))
                return true;
            // No event tells of a terminal's mode change: look again soon.
            if (now_ms() >= deadline)
                return false;
            poll(nullptr, 0, 1);
        }
    }
    // Waits until `what` has come after what the last wait consumed.
    bool wait_for(const std::string &what, int timeout_ms = 10000)
    {
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            size_t at = seen_.find(what, from_);
            if (at != std::string::npos) {
                from_ = at + what.size();
                return true;
            }
            long left = deadline - now_ms();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen_.append(buf, (size_t)n);
        }
    }
    const std::string &seen() const { return seen_; }
    // Exit status, 128 + signal, -1 at the deadline.
    int wait_exit(int timeout_ms)
    {
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            // The terminal's output is drained meanwhile, so that the cli
            // never blocks writing to it; its end is what ends the wait.
            long left = deadline - now_ms();
            if (left <= 0)
                return -1;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, (int)std::min(left, 100L)) > 0) {
                char buf[4096];
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0)
                    seen_.append(buf, (size_t)n);
            }
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int slave_ = -1;   // our own opening of the cli's terminal, to read its mode
    std::string seen_;
    size_t from_ = 0;
};

} // namespace

TEST_F(Console, InteractiveCliCompletesCancelsAndKeepsItsHistory)
{
    std::string help;
    wct::run({wct::bin_path("wlcoord-cli"), "--help"}, &help, 10000);   // (the harness adds the emulator)
    if (help.find("this build has no") != npos)
        GTEST_SKIP() << "this wlcoord-cli was built without libedit (no line editing)";
    start_all();
    Daemon &d = *d_;
    wct::TempDir home;
    const std::string history = home.file(".wlcoord_history");
    {
        Terminal t(d.shell_socket(), home.path());
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        // The argument completes to a service name ...
        ASSERT_TRUE(t.type("services restart ENE\t"));
        ASSERT_TRUE(t.wait_for("ENERGYSVC ")) << t.seen();
        // ... and Ctrl-C drops the line: no restart, a fresh prompt, the cli on.
        size_t mark = d.log().size();
        ASSERT_TRUE(kill(t.pid(), 0) == 0 && t.type("\x03"));
        ASSERT_TRUE(t.wait_for("^C")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("services reinit ADM\t"));
        ASSERT_TRUE(t.wait_for("ADMCTRL ")) << t.seen();
        ASSERT_TRUE(t.type("\r"));
        ASSERT_TRUE(t.wait_for("Unable to reinit single service: 4, please use all")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        // "al" has one candidate, all.
        ASSERT_TRUE(t.type("services reinit al\t"));
        ASSERT_TRUE(t.wait_for("all ")) << t.seen();
        ASSERT_TRUE(t.type("\x03"));
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("version\r"));
        ASSERT_TRUE(t.wait_for("(pid " + std::to_string(d.pid()) + ")")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        EXPECT_EQ(count_of(d.log().substr(mark), "Prepare"), 0u);
        EXPECT_EQ(count_of(d.log().substr(mark), "wc_join_service"), 0u);
        // A signal ends it, with the history saved first.
        ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
        EXPECT_EQ(t.wait_exit(10000), 128 + SIGTERM) << t.seen();
    }
    // (libedit's file format: a magic line, blanks as \040)
    const std::string kept = "_HiStOrY_V2_\nservices\\040reinit\\040ADMCTRL\\040\nversion\n";
    EXPECT_EQ(wct::read_file(history), kept);

    // q, end of input, quit and exit save it too, the earlier lines kept.
    for (const char *end : {"q\r", "\x04", "quit\r", "exit\r"}) {
        Terminal t(d.shell_socket(), home.path());
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("ping\r"));   // unknown: it fails, the session goes on
        ASSERT_TRUE(t.wait_for("unknown command 'ping'")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type(end));
        EXPECT_EQ(t.wait_exit(10000), 0) << t.seen();
    }
    EXPECT_EQ(wct::read_file(history), kept + "ping\nq\nping\nping\nquit\nping\nexit\n");
}
