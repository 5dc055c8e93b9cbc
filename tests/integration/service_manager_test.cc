// SPDX-License-Identifier: MIT
// What an init system sees of the daemon: the notify protocol against a
// real listener on NOTIFY_SOCKET (a path and an abstract name), the
// watchdog pings, SIGHUP, and the pid file of a detached daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/run.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::Process;
using clk = std::chrono::steady_clock;

constexpr size_t npos = std::string::npos;

// The service manager's end: a datagram socket bound to a path or to an
// abstract name, as systemd binds NOTIFY_SOCKET.
class Listener {
public:
    explicit Listener(const std::string &address) : address_(address)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, address.data(), address.size());
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] == '@')
            a.sun_path[0] = '\0';
        else
            len++;
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
        if (address_[0] == '/')
            unlink(address_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string &address() const { return address_; }

    // Next datagram, "" after `timeout_ms` without one.
    std::string next(int timeout_ms)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got_.emplace_back(buf, (size_t)n);
        return got_.back();
    }
    // Reads until a datagram containing `text` comes; true when it did
    // within `timeout_ms`.
    bool wait_for(const std::string &text, int timeout_ms = 10000)
    {
        auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
        while (clk::now() < end) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
            std::string m = next(std::max(left, 1));
            if (m.find(text) != npos)
                return true;
        }
        return false;
    }
    // Drains what is queued without waiting.
    void drain()
    {
        while (!next(0).empty()) {
        }
    }
    int count(const std::string &text) const
    {
        return (int)std::count_if(got_.begin(), got_.end(),
                                  [&](const std::string &m) { return m.find(text) != npos; });
    }
    const std::vector<std::string> &all() const { return got_; }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;
};

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &m : v)
        s += "[" + m + "] ";
    return s;
}

bool all_ready(Daemon &d)
{
    wct::Status s = wct::status(d);
    return s.handshake == "y" && wct::ready(s, {1, 2, 3, 4, 5});
}

class ServiceManager : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for a private network namespace";
    }
    // A listener on a path or (parameter true) an abstract name.
    std::string address()
    {
        static int n = 0;
        std::string tag = "wct-notify-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        return GetParam() ? "@" + tag : dir_.file(tag);
    }
    void start_drvsim()
    {
        ASSERT_TRUE(drv_.start({wct::bin_path("wlcoord-drvsim"), "wlan0"}));
        ASSERT_NE(drv_.wait_output("drvsim: listening on"), npos);
    }
    void cycle_driver(const std::string &what, const std::string &until)
    {
        size_t mark = drv_.output().size();
        ASSERT_TRUE(drv_.write_line(what));
        ASSERT_NE(drv_.wait_output(until, 10000, mark), npos) << drv_.output().substr(mark);
    }

    wct::TempDir dir_;
    Process drv_;
};

// READY=1 exactly once, and only when the operator's table shows every
// enabled service and the handshake ready; STATUS lines on a driver loss
// and its return; STOPPING=1 at SIGTERM.
TEST_P(ServiceManager, ReadyOnceStatusOnDriverLossAndStoppingAtSigterm)
{
    Listener l(address());
    ASSERT_TRUE(l.bound()) << l.address();
    start_drvsim();
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    o.env = {{"NOTIFY_SOCKET", l.address()}};
    Daemon d(o);
    ASSERT_TRUE(d.start());

    ASSERT_TRUE(l.wait_for("READY=1")) << joined(l.all()) << d.log();
    // No service was short of ready before it: each service logs its set-up
    // before its bit is set, so the log holds all five lines by now. The
    // link logs its handshake line just after setting bit 0, so that line
    // may still be on its way; the operator's table shows all of it.
    std::string log = d.log();
    for (int id = 1; id <= 5; id++)
        EXPECT_NE(log.find(": service " + std::to_string(id) + " ready"), npos) << id << log;
    EXPECT_NE(d.wait_log("wlanif: handshake with the driver complete"), npos) << d.log();
    EXPECT_TRUE(all_ready(d)) << d.cli({"services", "status"});
    EXPECT_EQ(l.count("STATUS=all services ready"), 1);

    cycle_driver("unload", "drvsim: hello seq=\\d+ held");
    EXPECT_TRUE(l.wait_for("STATUS=driver lost")) << joined(l.all());
    cycle_driver("load", "drvsim: announced");
    EXPECT_TRUE(l.wait_for("STATUS=driver handshake complete")) << joined(l.all());
    EXPECT_TRUE(l.wait_for("STATUS=all services ready")) << joined(l.all());

    int st = -1;
    d.cli({"services", "restart", "all"}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(l.wait_for("STATUS=restarting all services")) << joined(l.all());
    EXPECT_TRUE(l.wait_for("STATUS=all services ready")) << joined(l.all());

    d.signal(SIGTERM);
    EXPECT_TRUE(l.wait_for("STOPPING=1")) << joined(l.all());
    EXPECT_EQ(d.wait_exit(), 0);
    l.drain();
    EXPECT_EQ(l.count("READY=1"), 1) << joined(l.all());
    EXPECT_EQ(l.count("WATCHDOG=1"), 0) << "no WATCHDOG_USEC, no pings";
}

// WATCHDOG_USEC of 200 ms: a ping every 100 ms from the main loop. The
// figure is the median gap over ten pings; a loaded machine stretches gaps,
// which is why only a broad band is asked for.
TEST_P(ServiceManager, WatchdogPingsAtHalfTheTimeout)
{
    Listener l(address());
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.env = {{"NOTIFY_SOCKET", l.address()}, {"WATCHDOG_USEC", "200000"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    std::vector<clk::time_point> at;
    auto end = clk::now() + std::chrono::seconds(10);
    while (at.size() < 11 && clk::now() < end) {
        std::string m = l.next(1000);
        if (m == "WATCHDOG=1")
            at.push_back(clk::now());
    }
    ASSERT_EQ(at.size(), 11u) << joined(l.all());
    std::vector<long> gaps;
    for (size_t i = 1; i < at.size(); i++)
        gaps.push_back(
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    long median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 80);
    EXPECT_LE(median, 150);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// A watchdog meant for another process (WATCHDOG_PID) is not served.
TEST_P(ServiceManager, WatchdogForAnotherPidSendsNoPings)
{
    Listener l(address());
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.env = {{"NOTIFY_SOCKET", l.address()}, {"WATCHDOG_USEC", "20000"}, {"WATCHDOG_PID", "1"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {3}));
    // At a ping every 10 ms a watchdog would have sent about 30.
    EXPECT_EQ(l.next(300), "");
    d.signal(SIGTERM);
    EXPECT_TRUE(l.wait_for("STOPPING=1"));
    EXPECT_EQ(d.wait_exit(), 0);
    l.drain();
    EXPECT_EQ(l.count("WATCHDOG=1"), 0) << joined(l.all());
}

// A shell port held by another program: the manager is told the shell is
// unavailable, and told again once the shell serves after the port is free.
TEST_P(ServiceManager, ShellUnavailableIsReportedAndItsReturnToo)
{
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(7797);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);

    Listener l(address());
    ASSERT_TRUE(l.bound()) << l.address();
    Daemon::Options o;
    o.env = {{"NOTIFY_SOCKET", l.address()}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(l.wait_for("STATUS=shell unavailable: cannot serve 127.0.0.1:7797: Address already in use"))
        << joined(l.all()) << d.log();
    close(other);
    EXPECT_TRUE(l.wait_for("STATUS=shell serving 127.0.0.1:7797")) << joined(l.all()) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Socket, ServiceManager, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Abstract" : "Path"; });

// The process whose environment holds `entry` ("NAME=value"), or -1.
pid_t pid_with_env(const std::string &entry)
{
    const std::string nul(1, '\0');
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 1)
            continue;
        std::string env = nul + wct::read_file("/proc/" + std::to_string(pid) + "/environ");
        if (env.find(nul + entry + nul) != npos) {
            found = pid;
            break;
        }
    }
    if (d)
        closedir(d);
    return found;
}

// Sends SIGTERM to `pid` (not a child of ours) and waits for it to end.
bool terminate(pid_t pid)
{
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pfd < 0 || kill(pid, SIGTERM) != 0) {
        if (pfd >= 0)
            close(pfd);
        return false;
    }
    pollfd p = {pfd, POLLIN, 0};
    bool ended = poll(&p, 1, 10000) == 1;
    close(pfd);
    return ended;
}

class InitSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for a private network namespace";
    }
};

// Without NOTIFY_SOCKET the daemon reports to nobody, not even to a
// listener bound where one could be.
TEST_F(InitSystem, NothingIsSentWithoutNotifySocket)
{
    wct::TempDir dir;
    Listener l(dir.file("notify"));
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.env = {{"WATCHDOG_USEC", "20000"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {3}));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    l.drain();
    EXPECT_TRUE(l.all().empty()) << joined(l.all());
}

// SIGHUP is logged and ignored: the services go on, untouched, and a
// SIGTERM still shuts down in order.
TEST_F(InitSystem, SighupIsLoggedAndIgnored)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    wct::Status before = wct::status(d);
    // One at a time: a signal sent while the same one is pending merges
    // with it.
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        d.signal(SIGHUP);
        at = d.wait_log("SIGHUP received and ignored", 5000, at);
        ASSERT_NE(at, npos) << d.log();
    }
    wct::Status after = wct::status(d);
    for (int id = 1; id <= 5; id++)
        EXPECT_EQ(after.rows[id].tid, before.rows[id].tid) << "service " << id << " restarted";
    EXPECT_TRUE(wct::ready(after, {1, 2, 3, 4, 5}));
    EXPECT_EQ(d.count_log("Joined service"), 0) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// -d with WCR_PIDFILE: the detached daemon's id is in the file, the file
// goes at its orderly exit. A link planted as the pid file is not
// followed.
TEST_F(InitSystem, DetachedDaemonWritesAndRemovesItsPidFile)
{
    wct::TempDir dir;
    dir.write("wlcoord.conf", "");
    std::string pidfile = dir.file("wlcoord.pid");
    Daemon::Options o;
    o.use_args = true;
    o.args = {"-d", "-C", dir.file("wlcoord.conf")};
    o.env = {{"WCR_PIDFILE", pidfile}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), 0);   // the parent, once detached
    ASSERT_NE(d.wait_log("pidfile: " + pidfile + " holds \\d+"), npos) << d.log();
    std::string text = wct::read_file(pidfile);
    pid_t pid = (pid_t)atoi(text.c_str());
    ASSERT_GT(pid, 1) << text;
    EXPECT_EQ(text, std::to_string(pid) + "\n");
    EXPECT_EQ(wct::read_file("/proc/" + std::to_string(pid) + "/comm"), "wlcoord_prog\n");

    EXPECT_TRUE(terminate(pid));
    EXPECT_NE(d.wait_log("Leaving wc executive program"), npos);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "pid file left behind";

    // A link in its place: refused, the target untouched.
    dir.write("target", "keep\n");
    ASSERT_EQ(symlink(dir.file("target").c_str(), pidfile.c_str()), 0);
    Daemon d2(o);
    ASSERT_TRUE(d2.start());
    EXPECT_EQ(d2.wait_exit(), 0);
    ASSERT_NE(d2.wait_log("pidfile: cannot open " + pidfile), npos) << d2.log();
    EXPECT_EQ(wct::read_file(dir.file("target")), "keep\n");
    // The detached daemon of this second run, found by the log file in its
    // environment, is ended the same way.
    ASSERT_NE(d2.wait_log("Entering evloopRun"), npos);
    pid_t pid2 = pid_with_env("WCR_DBG_FILE=" + d2.dir().file("wlcoord.log"));
    ASSERT_GT(pid2, 1);
    EXPECT_TRUE(terminate(pid2));
}

} // namespace
