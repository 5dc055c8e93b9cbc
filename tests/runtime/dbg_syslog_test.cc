// SPDX-License-Identifier: MIT
// Debug log towards an operator's logger: the syslog client against a real
// datagram listener (format, a listener that stops reading, a syslog daemon
// that restarts), the per-call-site limit, the journal's stream, and faults
// of the level setting. Every case runs in a child process started afresh
// (the sinks' settings are read once per process), as the daemon would be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/files.h"
#include "support/process.h"
#include "platform/dbg.h"

namespace {

// ---------------------------------------------------------------- the children

// Waits for one line on standard input (the parent's go-ahead).
void wait_go()
{
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
}

void say(const char *text) { (void)!write(1, text, strlen(text)); }

// The threads of this process now.
int threads()
{
    std::ifstream f("/proc/self/status");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("Threads:", 0) == 0)
            return atoi(l.c_str() + 8);
    return -1;
}

// The threads of this process once no more than `want` are left, or
// after 10 s.
int threads_down_to(int want)
{
    int n = threads();
    for (int round = 0; round < 1000 && n > want; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threads();
    }
    return n;
}

// Each child's work; the parent names it in RT_SL_CHILD.
const int g_child = [] {
    const char *which = getenv("RT_SL_CHILD");
    if (!which)
        return 0;
    dbg_options opt = {"WC", "RT_SL_LEVELS"};
    dbgInit1(0, &opt);
    const std::string w = which;
    if (w == "formats") {
        Dbgf(nullptr, 0, 0, "failure %d", 1);
        Dbgf(nullptr, 0, 1, "state %s", "up");
        Dbgf(nullptr, 0, 2, "progress");
        Dbgf(nullptr, 0, 3, "trace %s", "a\nforged");
    } else if (w == "storm") {
        // One call site, many lines; then, after the interval, one more.
        // (A first thread has come and gone: a sanitizer starts one of its
        // own with it, which stays.)
        std::thread([] {}).join();
        const int before = threads();
        for (int i = 0; i < 100; ++i)
            Dbgf(nullptr, 0, 1, "storm line %d", i);
        Dbgf(nullptr, 0, 1, "another site");
        say("burst done\n");
        wait_go();
        for (int i = 100; i < 101; ++i)
            Dbgf(nullptr, 0, 1, "storm line %d", i);
        if (getenv("RT_SL_IDLE")) {  // nothing held back: no thread of the log is left
            char buf[48];
            snprintf(buf, sizeof buf, "threads %d of %d\n", threads_down_to(before), before);
            say(buf);
        }
    } else if (w == "storm_fork") {
        // A storm held back, then a fork: the child's copy of the limit
        // holds the count but has no teller, so that site's next line there
        // carries the count in front of it.
        for (int i = 0; i < 10; ++i)
            Dbgf(nullptr, 0, 1, "storm line %d", i);
        const pid_t kid = fork();
        if (kid == 0) {
            wait_go();
            Dbgf(nullptr, 0, 1, "storm line %d", 10);
            _exit(0);
        }
        char buf[32];
        snprintf(buf, sizeof buf, "forked %d\n", (int)kid);
        say(buf);
        int st = 0;
        _exit(waitpid(kid, &st, 0) == kid && WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    } else if (w == "storm_exit") {
        // A storm, then the process ends (exit, not _exit: as the daemon does).
        for (int i = 0; i < 100; ++i)
            Dbgf(nullptr, 0, 1, "storm line %d", i);
        say("burst done\n");
        wait_go();
        exit(0);
    } else if (w == "stall") {
        // The listener does not read: every line must still return at once.
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 3000; ++i)
            Dbgf(nullptr, 0, 1, "stalled %d", i);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        char buf[64];
        snprintf(buf, sizeof buf, "burst done %lld ms\n", (long long)ms.count());
        say(buf);
        wait_go();
        Dbgf(nullptr, 0, 1, "after the stall");
    } else if (w == "restart") {
        Dbgf(nullptr, 0, 1, "to the first daemon");
        say("sent\n");
        wait_go();
        Dbgf(nullptr, 0, 1, "to the second daemon");
    } else if (w == "levels") {
        char buf[32];
        snprintf(buf, sizeof buf, "level %d\n", dbg_level[0]);
        say(buf);
    }
    _exit(0);
}();

// ---------------------------------------------------------------- the parent's side

// A folder of the test's own, removed with its contents.
struct Dir : wct::TempDir {
    Dir() : wct::TempDir("rt_dbg_syslog_") {}
};

// A syslog daemon's socket: a datagram socket bound to `path`.
int listener(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    return fd;
}

// Next datagram within wait_ms; "" when none came.
std::string receive(int fd, int wait_ms = 5000)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1)
        return "";
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Every datagram queued now.
std::vector<std::string> drain(int fd)
{
    std::vector<std::string> v;
    for (std::string m; !(m = receive(fd, 0)).empty();)
        v.push_back(m);
    return v;
}

// A child of this test binary running case `which` with `env` added
// ("NAME=value") and its standard error on `err_fd` (/dev/null when -1).
class Child {
  public:
    Child(const std::string &which, const std::vector<std::string> &env, int err_fd = -1)
    {
        wct::Process::Options o;
        for (const std::string &kv : env)
            o.env.push_back({kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1)});
        o.env.push_back({"RT_SL_CHILD", which});
        o.drop_env = {"WCR_", "RT_SL_", "JOURNAL_"};
        o.err_fd = err_fd;
        if (err_fd < 0)
            o.err_file = "/dev/null";
        proc_.start(wct::self_command(), o);
    }
    ~Child()
    {
        proc_.close_stdin();
        if (proc_.running())
            Wait();
    }
    pid_t pid() const { return proc_.pid(); }
    // The child's next line on its standard output; what came of it at the
    // deadline.
    std::string Line(int wait_ms = 20000)
    {
        size_t end = proc_.wait_text("\n", wait_ms, line_);
        std::string out = proc_.output();
        std::string l = end == std::string::npos ? out.substr(line_) : out.substr(line_, end - 1 - line_);
        line_ = end == std::string::npos ? out.size() : end;
        return l;
    }
    void Go() { proc_.write("go\n"); }
    // Exit status; -1 when it did not end within 20 s (it is then killed).
    int Wait()
    {
        int st = proc_.wait_exit(20000);
        if (st == -1) {
            proc_.kill(SIGKILL);
            proc_.wait_exit(5000);
        }
        return st;
    }

  private:
    wct::Process proc_;
    size_t line_ = 0;   // where the next line starts in the output
};

std::vector<std::string> syslog_env(const std::string &sock, const std::string &limit)
{
    return {"WCR_DBG_SYSLOG=1", "WCR_DBG_SYSLOG_SOCKET=" + sock, "WCR_DBG_RATELIMIT=" + limit,
            "RT_SL_LEVELS=3"};
}

// The text after the syslog header "<PRI>Mmm dd hh:mm:ss wlcoord[PID]: ",
// checked against `pri` and `pid`.
std::string body_of(const std::string &m, int pri, pid_t pid)
{
    static const std::regex header(R"(^<(\d+)>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d wlcoord\[(\d+)\]: (.*)$)");
    std::smatch g;
    if (!std::regex_match(m, g, header))
        return "bad header: " + m;
    if (std::stoi(g[1]) != pri || std::stoi(g[2]) != pid)
        return "bad priority or pid: " + m;
    return g[3];
}

TEST(DbgSyslog, LinesArriveInTheLocalSyslogFormat)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    int l = listener(sock);
    ASSERT_GE(l, 0);
    Child c("formats", syslog_env(sock, "0"));
    const pid_t pid = c.pid();
    ASSERT_EQ(c.Wait(), 0);
    // Facility daemon (3 << 3); L0 err, L1 notice, L2 info, L3 debug.
    const std::vector<std::pair<int, std::string>> want = {
        {27, "WC[0] L0: failure 1"},
        {29, "WC[0] L1: state up"},
        {30, "WC[0] L2: progress"},
        {31, "WC[0] L3: trace a\\nforged"},
    };
    std::vector<std::string> got = drain(l);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(body_of(got[i], want[i].first, pid), want[i].second);
    close(l);
}

TEST(DbgSyslog, AListenerThatStopsReadingNeverHoldsTheCaller)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    int l = listener(sock);
    ASSERT_GE(l, 0);
    Child c("stall", syslog_env(sock, "0"));
    const pid_t pid = c.pid();
    const std::string done = c.Line();
    ASSERT_EQ(done.rfind("burst done", 0), 0u) << "the child hung: " << done;
    const size_t queued = drain(l).size();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 3000u);  // the queue filled up: the rest was dropped
    c.Go();
    const std::string report = receive(l);
    EXPECT_EQ(body_of(report, 27, pid), "WC[0] L0: dbg: " + std::to_string(3000 - queued) + " log lines dropped");
    EXPECT_EQ(body_of(receive(l), 29, pid), "WC[0] L1: after the stall");
    EXPECT_EQ(c.Wait(), 0);
    close(l);
    std::cout << "[          ] " << done << ", " << queued << " of 3000 lines queued\n";
}

TEST(DbgSyslog, ARestartedSyslogDaemonIsReachedAgain)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    int first = listener(sock);
    ASSERT_GE(first, 0);
    Child c("restart", syslog_env(sock, "0"));
    const pid_t pid = c.pid();
    ASSERT_EQ(c.Line(), "sent");
    EXPECT_EQ(body_of(receive(first), 29, pid), "WC[0] L1: to the first daemon");
    close(first);
    unlink(sock.c_str());
    int second = listener(sock);
    ASSERT_GE(second, 0);
    c.Go();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(body_of(receive(second), 29, pid), "WC[0] L1: to the second daemon");
    close(second);
}

// Datagrams until one holding `what` has come (it included), or none came
// within wait_ms.
std::vector<std::string> receive_until(int fd, const std::string &what, int wait_ms = 10000)
{
    std::vector<std::string> v;
    for (std::string m; !(m = receive(fd, wait_ms)).empty();) {
        v.push_back(m);
        if (m.find(what) != std::string::npos)
            break;
    }
    return v;
}

TEST(DbgSyslog, AStormOfOneCallSiteIsLimitedAndToldWhenItsIntervalEnds)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    const std::string file = d.path() + "/all.log";
    int l = listener(sock);
    ASSERT_GE(l, 0);
    // The storm's 101 lines must fit in one interval, also on a loaded
    // machine or under a sanitizer: 1.5 s, not the few ms they take.
    std::vector<std::string> env = syslog_env(sock, "1500,5");
    env.push_back("WCR_DBG_FILE=" + file);
    env.push_back("RT_SL_IDLE=1");
    const auto started = std::chrono::steady_clock::now();
    Child c("storm", env);
    const pid_t pid = c.pid();
    ASSERT_EQ(c.Line(), "burst done");
    // Then silence: the count comes once the interval has ended, without
    // waiting for the site's next line.
    std::vector<std::string> got = receive_until(l, "similar lines suppressed");
    const auto told = std::chrono::steady_clock::now();
    ASSERT_EQ(got.size(), 7u);  // five of the storm, the other call site, the count
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(body_of(got[(size_t)i], 29, pid), "WC[0] L1: storm line " + std::to_string(i));
    EXPECT_EQ(body_of(got[5], 29, pid), "WC[0] L1: another site");
    EXPECT_EQ(body_of(got[6], 29, pid), "WC[0] L1: dbg: 95 similar lines suppressed");
    // Not before the interval ended: the limiter keeps its intervals on the
    // coarse clock, which may lag the fine one by one tick (at most 10 ms).
    EXPECT_GE(told - started, std::chrono::milliseconds(1500 - 10));
    // The site's next line comes alone: its count was told already; and
    // with nothing held back the log keeps no thread that could wake.
    c.Go();
    const std::string threads = c.Line();
    int now = -1, before = -2;
    ASSERT_EQ(sscanf(threads.c_str(), "threads %d of %d", &now, &before), 2) << threads;
    // (No more than before: under an emulator the count taken before may
    // still hold the joined thread, or one of the emulator's own.)
    EXPECT_LE(now, before);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(body_of(receive(l), 29, pid), "WC[0] L1: storm line 100");
    EXPECT_EQ(drain(l), std::vector<std::string>{});
    // The file has every line, and no count.
    std::ifstream f(file);
    int lines = 0, notes = 0;
    for (std::string s; std::getline(f, s);) {
        lines += s.find("L1: storm line ") != std::string::npos;
        notes += s.find("suppressed") != std::string::npos;
    }
    EXPECT_EQ(lines, 101);
    EXPECT_EQ(notes, 0);
    close(l);
}

// The count of held lines also goes out in front of the site's next line
// when no teller told it (in a forked child, whose copy of the limit still
// holds it): one datagram before the line, on the limited sink.
TEST(DbgSyslog, WhatAStormHeldBackIsToldInFrontOfTheSitesNextLine)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    int l = listener(sock);
    ASSERT_GE(l, 0);
    Child c("storm_fork", syslog_env(sock, "300,3"));
    const pid_t pid = c.pid();
    int kid = 0;
    ASSERT_EQ(sscanf(c.Line().c_str(), "forked %d", &kid), 1);
    // The first process's teller tells its count once the interval has
    // ended; the forked child's copy of it is still held.
    std::vector<std::string> got = receive_until(l, "similar lines suppressed");
    ASSERT_EQ(got.size(), 4u);  // three of the storm, the count
    EXPECT_EQ(body_of(got[3], 29, pid), "WC[0] L1: dbg: 7 similar lines suppressed");
    c.Go();
    EXPECT_EQ(c.Wait(), 0);
    got = {receive(l), receive(l)};
    EXPECT_EQ(body_of(got[0], 29, kid), "WC[0] L1: dbg: 7 similar lines suppressed");
    EXPECT_EQ(body_of(got[1], 29, kid), "WC[0] L1: storm line 10");
    EXPECT_EQ(drain(l), std::vector<std::string>{});
    close(l);
}

TEST(DbgSyslog, WhatAStormHeldBackIsToldAtExit)
{
    Dir d;
    const std::string sock = d.path() + "/log";
    int l = listener(sock);
    ASSERT_GE(l, 0);
    Child c("storm_exit", syslog_env(sock, "60000,5"));
    const pid_t pid = c.pid();
    ASSERT_EQ(c.Line(), "burst done");
    std::vector<std::string> got = drain(l);
    ASSERT_EQ(got.size(), 5u);  // the interval is far from its end
    c.Go();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(body_of(receive(l), 29, pid), "WC[0] L1: dbg: 95 similar lines suppressed");
    close(l);
}

TEST(DbgSyslog, TheJournalsStreamGetsPrioritiesAndTheLimit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct stat st;
    ASSERT_EQ(fstat(sv[0], &st), 0);
    const std::string stream =
        "JOURNAL_STREAM=" + std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string(st.st_ino);
    Child c("storm", {stream, "WCR_DBG_RATELIMIT=60000,3", "RT_SL_LEVELS=3"}, sv[0]);
    close(sv[0]);
    ASSERT_EQ(c.Line(), "burst done");
    c.Go();
    EXPECT_EQ(c.Wait(), 0);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
        all.append(buf, (size_t)n);
    close(sv[1]);
    EXPECT_EQ(all, "<5>WC[0] L1: storm line 0\n<5>WC[0] L1: storm line 1\n<5>WC[0] L1: storm line 2\n"
                   "<5>WC[0] L1: another site\n");

    // A stream that is not the one named (a child that inherited the
    // variable only) gets plain, complete lines.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Child plain("storm", {stream, "WCR_DBG_RATELIMIT=60000,3", "RT_SL_LEVELS=3"}, sv[0]);
    close(sv[0]);
    ASSERT_EQ(plain.Line(), "burst done");
    plain.Go();
    EXPECT_EQ(plain.Wait(), 0);
    int lines = 0;
    all.clear();
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
        all.append(buf, (size_t)n);
    close(sv[1]);
    for (size_t at = 0; (at = all.find(" WC[0] L1: storm line ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 101);
}

TEST(DbgSyslog, FaultsOfTheLevelSettingAreToldAndTheRestApplies)
{
    struct Case {
        const char *setting;
        int level;
        std::vector<std::string> told;
    };
    const std::string neither = " is neither a level (-1 to 99) nor MODULE=LEVEL; ignored";
    const std::vector<Case> cases = {
        {"debug", 1, {"at 0: \"debug\"" + neither}},
        {"wc=3", 1, {"at 0: \"wc\" names no module; module names match exactly (this one is WC); ignored"}},
        {"WC=2junk,3", 3, {"at 3: \"2junk\" is not a level (-1 to 99); ignored"}},
        {"2,,PMLO=1", 2, {"at 2: empty entry; ignored"}},
        {"=2,WC=0", 0, {"at 0: no module name before '='; ignored"}},
        {"WC=3,PMLO=1", 3, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.setting);
        Dir d;
        const std::string file = d.path() + "/all.log";
        Child c("levels", {std::string("RT_SL_LEVELS=") + k.setting, "WCR_DBG_FILE=" + file});
        EXPECT_EQ(c.Line(), "level " + std::to_string(k.level));
        EXPECT_EQ(c.Wait(), 0);
        std::ifstream f(file);
        std::vector<std::string> told;
        for (std::string s; std::getline(f, s);)
            told.push_back(s.size() > 24 ? s.substr(24) : s);
        std::vector<std::string> want;
        for (const std::string &t : k.told)
            want.push_back(std::string("WC[0] L0: dbg: RT_SL_LEVELS=\"") + k.setting + "\": " + t);
        EXPECT_EQ(told, want);
    }
}

}  // namespace
