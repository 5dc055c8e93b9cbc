// SPDX-License-Identifier: MIT
// Sessions of the console side by side with the real daemon: restarts
// while twenty clients ask for the status, two restarts or two operators
// at once, a session closed in the middle of a restart, and the shell's
// bounds (sessions, line length, loopback only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "support/run.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::Process;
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

const char kBusy[] = "busy: the shell already serves 16 sessions, try again later\n";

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
    a6.sin6_port = htons(wct::kShellPort);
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
