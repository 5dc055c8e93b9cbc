// SPDX-License-Identifier: MIT
// What an init system sees of the daemon: the notify protocol against a
// real listener on NOTIFY_SOCKET (a path and an abstract name), the
// watchdog pings, SIGHUP, and the pid file of a detached daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/as_user.h"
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
        // The kernel's arrival time of each datagram, however late it is
        // read.
        int on = 1;
        if (bound_)
            setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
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
        union {
            cmsghdr h;
            char space[CMSG_SPACE(sizeof(timeval))];
        } ctl;
        iovec iov = {buf, sizeof buf};
        msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = &ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd_, &mh, 0);
        if (n <= 0)
            return "";
        long long at = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv;
                memcpy(&tv, CMSG_DATA(c), sizeof tv);
                at = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
            }
        }
        got_.emplace_back(buf, (size_t)n);
        at_ms_.push_back(at);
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
    // The same for a datagram matching `regex`; its text, "" at the
    // deadline. With `seen`, a datagram received already counts too.
    std::string wait_match(const std::string &regex, int timeout_ms = 10000, bool seen = false)
    {
        for (size_t i = 0; seen && i < got_.size(); i++)
            if (wct::regex_end(got_[i], regex) != npos)
                return got_[i];
        auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
        while (clk::now() < end) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
            std::string m = next(std::max(left, 1));
            if (!m.empty() && wct::regex_end(m, regex) != npos)
                return m;
        }
        return "";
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
    // Arrival (wall clock, ms) of each datagram of all().
    const std::vector<long long> &arrivals() const { return at_ms_; }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;
    std::vector<long long> at_ms_;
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

// READY=1 exactly once; "all services ready" only when the operator's
// table shows every enabled service and the handshake ready; STATUS lines
// on a driver loss and its return; STOPPING=1 at SIGTERM, and nothing
// after it.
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
    ASSERT_TRUE(l.wait_for("STATUS=all services ready")) << joined(l.all()) << d.log();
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

    // The services re-initialise while the driver is away: the status says
    // what is missing, and is whole again once the driver is back.
    cycle_driver("unload", "drvsim: hello seq=\\d+ held");
    EXPECT_TRUE(l.wait_for("STATUS=driver lost")) << joined(l.all());
    EXPECT_TRUE(l.wait_for("STATUS=waiting for the driver")) << joined(l.all());
    cycle_driver("load", "drvsim: announced");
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
    EXPECT_EQ(l.all().back(), "STOPPING=1\nSTATUS=stopping all services") << joined(l.all());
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
    // At a ping every 100 ms a watchdog would have sent about 3.
    EXPECT_FALSE(l.wait_for("WATCHDOG=1", 300)) << joined(l.all());
    d.signal(SIGTERM);
    EXPECT_TRUE(l.wait_for("STOPPING=1"));
    EXPECT_EQ(d.wait_exit(), 0);
    l.drain();
    EXPECT_EQ(l.count("WATCHDOG=1"), 0) << joined(l.all());
}

// A shell port held by another program (and a socket path that cannot be
// served): the manager is told the shell is unavailable, and told again
// once the shell serves after the port is free; readiness waits for it.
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
    ASSERT_TRUE(dir_.write("file", ""));
    Daemon::Options o;
    o.env = {{"NOTIFY_SOCKET", l.address()}, {"WCR_SHELL_SOCKET", dir_.file("file/s.sock")}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(l.wait_for("STATUS=shell unavailable: cannot serve 127.0.0.1:7797: Address already in use"))
        << joined(l.all()) << d.log();
    ASSERT_NE(d.wait_log("Entering evloopRun"), npos) << d.log();
    l.drain();
    EXPECT_EQ(l.count("READY=1"), 0) << "ready without a shell: " << joined(l.all());
    close(other);
    EXPECT_TRUE(l.wait_for("STATUS=shell serving 127.0.0.1:7797")) << joined(l.all()) << d.log();
    EXPECT_TRUE(l.wait_for("READY=1\nSTATUS=waiting for the driver")) << joined(l.all());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The moment of the log line a match ends in: its time stamp, taken as
// local time.
clk::duration::rep log_time_ms(const std::string &log, size_t end_of_match)
{
    size_t bol = end_of_match ? log.rfind('\n', end_of_match - 1) : npos;
    bol = bol == npos ? 0 : bol + 1;
    struct tm tm = {};
    const char *rest = strptime(log.c_str() + bol, "%Y-%m-%d %H:%M:%S", &tm);
    if (!rest || *rest != '.')
        return -1;
    tm.tm_isdst = -1;
    return (clk::duration::rep)mktime(&tm) * 1000 + atoi(rest + 1);
}

long long wall_ms()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// READY=1 does not wait for the driver: it comes as the services' threads
// are created, says what the daemon waits for, and the status follows the
// driver's arrival; the operator's JSON tells the same.
TEST_P(ServiceManager, ReadyWithoutTheDriverThenAllReadyWhenItComes)
{
    Listener l(address());
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    o.env = {{"NOTIFY_SOCKET", l.address()}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    std::string ready = l.wait_match("^READY=1\n");
    long long ready_at = wall_ms();
    EXPECT_EQ(ready, "READY=1\nSTATUS=waiting for the driver") << joined(l.all());
    size_t created = d.wait_log("ERP service created!");
    ASSERT_NE(created, npos) << d.log();
    long long gap = ready_at - log_time_ms(d.log(), created);
    EXPECT_GE(gap, -5);  // the log's clock counts whole milliseconds
    EXPECT_LE(gap, 1000) << "READY came " << gap << " ms after the services were created";

    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    EXPECT_EQ(wct::python_on_json(d.cli({"-j", "services", "show"}), "print(d['health'])"),
              "waiting-driver\n");
    start_drvsim();
    EXPECT_TRUE(l.wait_for("STATUS=all services ready")) << joined(l.all()) << d.log();
    EXPECT_EQ(wct::python_on_json(d.cli({"-j", "services", "show"}), "print(d['health'])"),
              "ready\n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    l.drain();
    EXPECT_EQ(l.count("READY=1"), 1) << joined(l.all());
}

// A service whose set-up failed leaves the daemon degraded, named with its
// failure line in the status and the JSON, never "all services ready",
// with or without the driver.
TEST_P(ServiceManager, FailedSetUpIsNamedNeverAllServicesReady)
{
    struct Case {
        const char *what;
        std::string fail, fault_file;
        int id;
        std::string name, line;
    };
    const Case cases[] = {
        {"WCR_FAIL ERP wlanif", "wlanif_service_init:3", "", 3, "ERP_SERVICE",
         "wc_erp_service : [0-9]+ : wlanif init failed"},
        {"failing energy plug-in", "", "libenergysvc.so", 5, "ENERGYSVC",
         "wc_energy_service : [0-9]+ : energy service init failed"},
    };
    bool left_out = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.fail.empty() && !WCT_FAULTS) {
            left_out = true;  // a build without fault injection ignores WCR_FAIL
            continue;
        }
        Listener l(address());
        ASSERT_TRUE(l.bound());
        Daemon::Options o;
        o.config = Daemon::config_all_enabled("wlan0");
        o.env = {{"NOTIFY_SOCKET", l.address()}};
        if (!c.fail.empty())
            o.env.push_back({"WCR_FAIL", c.fail});
        if (!c.fault_file.empty())
            o.plugins = wct::plugins_with_fault("entry_fails", c.fault_file);
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(l.wait_for("READY=1")) << joined(l.all()) << d.log();
        std::string degraded = "STATUS=degraded: " + c.name + " \\(" + c.line + "\\)";
        EXPECT_NE(l.wait_match(degraded + "; waiting for the driver$", 10000, true), "")
            << joined(l.all());

        std::string json = d.cli({"-j", "services", "show"});
        EXPECT_EQ(wct::python_on_json(json, "print(d['health'])"), "degraded\n") << json;
        std::string failure = wct::python_on_json(
            json, "print(d['services'][" + std::to_string(c.id - 1) + "]['last_failure'])");
        EXPECT_NE(wct::regex_end(failure, "^" + c.line + "\n$"), npos) << failure;
        EXPECT_NE(wct::regex_end(d.cli({"services", "show"}), "\nhealth: degraded \\(degraded: " +
                                                                   c.name + " \\(" + c.line + "\\); waiting for the driver\\)\n$"),
                  npos);

        // With the driver: degraded alone.
        start_drvsim();
        EXPECT_NE(l.wait_match(degraded + "$"), "") << joined(l.all()) << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        l.drain();
        EXPECT_EQ(l.count("all services ready"), 0) << joined(l.all());
        drv_.kill(SIGTERM);
        drv_.wait_exit();
    }
    if (left_out)
        GTEST_SKIP() << "the WCR_FAIL case needs a build with WLCOORD_FAULTS=ON";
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

// A WATCHDOG_USEC that is not a whole decimal number (or a WATCHDOG_PID
// that is not one) is refused with a line and no pings, not read as far as
// it goes or wrapped round; one below the floor pings every 100 ms; and a
// manager that never reads gets one drop line, not one per ping, then the
// count once it reads again.
TEST_F(InitSystem, WatchdogSettingsAreReadStrictlyAndDropsAreCounted)
{
    wct::TempDir dir;
    struct Case {
        const char *usec, *pid;
        const char *line;
    };
    const Case refused[] = {
        {"-1", nullptr, "WATCHDOG_USEC \"-1\" is not a time-out"},
        {" 200000", nullptr, "WATCHDOG_USEC \" 200000\" is not a time-out"},
        {"+200000", nullptr, "WATCHDOG_USEC \"\\+200000\" is not a time-out"},
        {"200000x", nullptr, "WATCHDOG_USEC \"200000x\" is not a time-out"},
        {"", nullptr, "WATCHDOG_USEC \"\" is not a time-out"},
        {"18446744073709551615", nullptr, "WATCHDOG_USEC \"18446744073709551615\" is not a time-out"},
        {"200000", "1x", "WATCHDOG_PID \"1x\" is not a process id"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.usec);
        Listener l(dir.file("notify"));
        ASSERT_TRUE(l.bound());
        Daemon::Options o;
        o.env = {{"NOTIFY_SOCKET", l.address()}, {"WATCHDOG_USEC", c.usec}};
        if (c.pid)
            o.env.push_back({"WATCHDOG_PID", c.pid});
        Daemon d(o);
        ASSERT_TRUE(d.start());
        EXPECT_NE(d.wait_log(std::string("notify: ") + c.line + ", no watchdog"), npos) << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
        l.drain();
        EXPECT_EQ(l.count("WATCHDOG=1"), 0) << joined(l.all());
        EXPECT_EQ(d.count_log("watchdog ping every"), 0) << d.log();
    }

    // 1 us: pings at the floor, into a queue nobody reads.
    Listener l(dir.file("notify"));
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.env = {{"NOTIFY_SOCKET", l.address()}, {"WATCHDOG_USEC", "1"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    EXPECT_NE(d.wait_log("notify: watchdog ping every 100 ms"), npos) << d.log();
    ASSERT_NE(d.wait_log("notify: report dropped, 20 since the first", 20000), npos) << d.log();
    EXPECT_EQ(d.count_log("L0: notify: report to the service manager dropped"), 1) << d.log();
    l.drain();
    EXPECT_NE(d.wait_log("notify: the service manager takes reports again; (2[1-9]|[3-9]\\d|\\d{3,}) were dropped"),
              npos)
        << d.log();
    EXPECT_TRUE(l.wait_for("WATCHDOG=1"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// SIGHUP and "services reload" read the configuration file again and apply
// its enable keys by the restart path: a service disabled is joined and not
// created again (its plug-in unloaded), one enabled is loaded and created,
// ERP's key chooses its body, the others run on. A file with a bad line or
// value changes nothing (the reader says where); an unchanged file
// restarts nothing; a changed NetlinkInterface is said to need a restart.
TEST_F(InitSystem, ReloadAppliesTheEnableKeys)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    const std::string conf = d.dir().file("wlcoord.conf");
    auto config = [](int energy, int erp, const std::string &ifname = "wlan0") {
        return "[main]\nNetlinkInterface = " + ifname +
               "\n[pmlo]\nenable = 1\n[energy]\nenable = " + std::to_string(energy) +
               "\n[admctrl]\nenable = 1\n[detsched]\nenable = 1\n[erp]\nenable = " +
               std::to_string(erp) + "\n";
    };
    auto mapped = [&](const char *lib) {
        return wct::read_file("/proc/" + std::to_string(d.pid()) + "/maps").find(lib) != npos;
    };
    auto tids = [&] {
        wct::Status s = wct::status(d);
        std::vector<unsigned> t;
        for (int id = 1; id <= 5; id++)
            t.push_back(s.rows[id].created == "y" ? s.rows[id].tid : 0);
        return t;
    };
    const std::string reread = "wc_reload: " + conf + " read; ";

    // SIGHUP: the energy service off, ERP on its built-in body.
    ASSERT_TRUE(d.dir().write("wlcoord.conf", config(0, 0)));
    size_t at = d.log().size();
    ASSERT_TRUE(d.signal(SIGHUP));
    at = d.wait_log(reread + "enable keys changed \\(ERP_SERVICE 1 -> 0, ENERGYSVC 1 -> 0\\): "
                             "restarting all services",
                    10000, at);
    ASSERT_NE(at, npos) << d.log();
    ASSERT_NE(d.wait_log("ERP service created!", 10000, at), npos) << d.log();
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4}));
    EXPECT_EQ(wct::status(d).rows[5].created, "n");
    EXPECT_FALSE(mapped("/libenergysvc.so"));
    EXPECT_FALSE(mapped("/liberpservice.so"));
    EXPECT_TRUE(mapped("/libpmlo.so"));
    EXPECT_EQ(wct::python_on_json(d.cli({"-j", "services", "show"}),
                                  "print(d['health'], [(s['enabled'], s['created']) for s in d['services']])"),
              "waiting-driver [(True, True), (True, True), (False, True), (True, True), (False, False)]\n");
    const std::vector<unsigned> running = tids();

    // A bad line, a value that is no integer: nothing changes.
    struct Bad {
        std::string text, line;
    };
    const Bad bad[] = {
        {config(1, 1) + "this is no pair\n",
         "profile: " + conf + ":13: line is neither a section header nor key = value, ignored"},
        {"[main]\nNetlinkInterface = wlan0\n[energy]\nenable = yes\n",
         "profile: " + conf + ":4: enable = \"yes\" is not an integer"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.line);
        ASSERT_TRUE(d.dir().write("wlcoord.conf", b.text));
        at = d.log().size();
        ASSERT_TRUE(d.signal(SIGHUP));
        EXPECT_NE(d.wait_log(b.line, 10000, at), npos) << d.log().substr(at);
        EXPECT_NE(d.wait_log("wc_reload: " + conf +
                                 " is unreadable or malformed; the running configuration stays",
                             10000, at),
                  npos);
        // The cli exits 1 with the text on its standard error (status 4).
        std::string said;
        EXPECT_EQ(wct::run({wct::bin_path("wlcoord-cli"), "-s", d.shell_socket(), "services", "reload"},
                           &said, 30000, {}, true),
                  1);
        EXPECT_NE(said.find("not reloaded: " + conf +
                            " is unreadable or malformed (the log says where); the running "
                            "configuration stays\n"),
                  npos)
            << said;
        EXPECT_EQ(tids(), running);
    }
    EXPECT_FALSE(mapped("/libenergysvc.so"));

    // The command: both on again.
    ASSERT_TRUE(d.dir().write("wlcoord.conf", config(1, 1)));
    int st = -1;
    EXPECT_EQ(d.cli({"services", "reload"}, &st),
              "reloaded " + conf + ": ERP_SERVICE 0 -> 1, ENERGYSVC 0 -> 1; all services restarted\n");
    EXPECT_EQ(st, 0);
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    EXPECT_TRUE(mapped("/libenergysvc.so"));
    EXPECT_TRUE(mapped("/liberpservice.so"));

    // Unchanged: nothing restarted, whichever way it is asked, and a
    // signal does not end the daemon.
    const std::vector<unsigned> again = tids();
    int joins = d.count_log("Joined service");
    at = d.log().size();
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(d.signal(SIGHUP));
        ASSERT_NE(at = d.wait_log(reread + "no enable key changed, the services run on", 10000, at),
                  npos)
            << d.log();
    }
    EXPECT_EQ(d.cli({"services", "reload"}, &st),
              "reloaded " + conf + ": no enable key changed, the services run on\n");
    EXPECT_EQ(tids(), again);
    EXPECT_EQ(d.count_log("Joined service"), joins);

    // The command, the energy service off and another interface: the
    // interface is not changed at run time.
    ASSERT_TRUE(d.dir().write("wlcoord.conf", config(0, 1, "wlan7")));
    at = d.log().size();
    EXPECT_EQ(d.cli({"services", "reload"}, &st),
              "reloaded " + conf + ": ENERGYSVC 1 -> 0; all services restarted\n");
    EXPECT_NE(d.wait_log("L0: wc_reload: " + conf +
                             " names NetlinkInterface \"wlan7\", the daemon runs with \"wlan0\": a "
                             "restart of the daemon is needed to apply it",
                         10000, at),
              npos);
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4}));
    EXPECT_EQ(wct::status(d).rows[5].created, "n");
    EXPECT_EQ(wct::python_on_json(d.cli({"-j", "services", "show"}), "print(d['driver']['interface'])"),
              "wlan0\n");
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
    ASSERT_NE(d2.wait_log("pidfile: " + pidfile + " is not a regular file, not written"), npos)
        << d2.log();
    EXPECT_EQ(wct::read_file(dir.file("target")), "keep\n");
    // The detached daemon of this second run, found by the log file in its
    // environment, is ended the same way.
    ASSERT_NE(d2.wait_log("Entering evloopRun"), npos);
    pid_t pid2 = pid_with_env("WCR_DBG_FILE=" + d2.dir().file("wlcoord.log"));
    ASSERT_GT(pid2, 1);
    EXPECT_TRUE(terminate(pid2));
}

// Options of a daemon started with -d and `pidfile` as its pid file.
Daemon::Options detached(const wct::TempDir &dir, const std::string &pidfile)
{
    dir.write("wlcoord.conf", "");
    Daemon::Options o;
    o.use_args = true;
    o.args = {"-d", "-C", dir.file("wlcoord.conf")};
    o.env = {{"WCR_PIDFILE", pidfile}};
    return o;
}

// The process id the detached daemon `d` logged as written to its pid
// file, -1 when it logged none.
pid_t pid_written(Daemon &d, const std::string &pidfile)
{
    if (d.wait_log("pidfile: " + pidfile + " holds \\d+") == npos)
        return -1;
    std::string log = d.log();
    size_t at = log.find("pidfile: " + pidfile + " holds ");
    return (pid_t)atoi(log.c_str() + at + pidfile.size() + 16);
}

// A file at the pid file's path that another user may write (planted by
// uid 65534 in a sticky world-writable folder), or that has a second name
// elsewhere (a hard link to a file of root's), is never written through:
// the daemon puts a file of its own there (its owner, one link, 0644), the
// planted file keeps its bytes, and the other user cannot write the pid.
TEST_F(InitSystem, PlantedPidFileIsReplacedNotWrittenThrough)
{
    struct Case {
        const char *what;
        bool foreign;  // planted by uid 65534; else a link to root's file
    };
    for (const Case &c : {Case{"another user's 0666 file", true},
                          Case{"a second link to root's file", false}}) {
        SCOPED_TRACE(c.what);
        wct::TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        std::string pidfile = dir.file("w.pid");
        std::string other = dir.file("keep");
        if (c.foreign) {
            int rc = wct::run_as(65534, [&] {
                int fd = open(pidfile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd < 0 || fchmod(fd, 0666) != 0 || write(fd, "planted\n", 8) != 8)
                    return 3;
                close(fd);
                return 0;
            });
            ASSERT_EQ(rc, 0);
        } else {
            ASSERT_TRUE(dir.write("keep", "keep\n"));
            ASSERT_EQ(link(other.c_str(), pidfile.c_str()), 0);
        }
        // The planted file itself, whatever becomes of its name.
        int planted = open(pidfile.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(planted, 0);

        Daemon d(detached(dir, pidfile));
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.wait_exit(), 0);
        pid_t pid = pid_written(d, pidfile);
        ASSERT_GT(pid, 1) << d.log();

        struct stat st;
        ASSERT_EQ(lstat(pidfile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(wct::read_file(pidfile), std::to_string(pid) + "\n");
        char buf[16] = {};
        EXPECT_EQ(pread(planted, buf, sizeof buf - 1, 0), 8 - (c.foreign ? 0 : 3));
        EXPECT_STREQ(buf, c.foreign ? "planted\n" : "keep\n");
        close(planted);
        int rc = wct::run_as(65534, [&] {
            int fd = open(pidfile.c_str(), O_WRONLY | O_NOFOLLOW);
            return fd < 0 ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << "uid 65534 can write the pid file";

        // Ended once it runs, not while its handlers are being installed.
        ASSERT_NE(d.wait_log("Entering evloopRun"), npos) << d.log();
        EXPECT_TRUE(terminate(pid));
        EXPECT_NE(d.wait_log("Leaving wc executive program"), npos);
        EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "pid file left behind";
    }
}

// The pid file is locked for the daemon's life: a second daemon given the
// same file says so and ends, leaving the first one's file alone. A file
// that is no longer the daemon's at its exit (replaced meanwhile) stays.
TEST_F(InitSystem, SecondDaemonWithTheSamePidFileIsRefused)
{
    wct::TempDir dir;
    std::string pidfile = dir.file("w.pid");
    Daemon d1(detached(dir, pidfile));
    ASSERT_TRUE(d1.start());
    EXPECT_EQ(d1.wait_exit(), 0);
    pid_t pid1 = pid_written(d1, pidfile);
    ASSERT_GT(pid1, 1) << d1.log();

    Daemon d2(detached(dir, pidfile));
    ASSERT_TRUE(d2.start());
    EXPECT_EQ(d2.wait_exit(), 0);
    EXPECT_NE(d2.wait_log("pidfile: " + pidfile + " is locked by a running daemon \\(pid " +
                          std::to_string(pid1) + "\\); this one ends"),
              npos)
        << d2.log();
    // Its detached process ends without serving.
    pid_t pid2 = pid_with_env("WCR_DBG_FILE=" + d2.log_path());
    if (pid2 > 0) {
        int pfd = (int)syscall(SYS_pidfd_open, pid2, 0);
        pollfd p = {pfd, POLLIN, 0};
        bool ended = pfd >= 0 && poll(&p, 1, 10000) == 1;
        if (pfd >= 0)
            close(pfd);
        EXPECT_TRUE(ended || kill(pid2, 0) != 0) << "the second daemon runs on";
        if (!ended)
            terminate(pid2);
    }
    EXPECT_EQ(d2.count_log("Entering evloopRun"), 0) << d2.log();
    EXPECT_EQ(wct::read_file(pidfile), std::to_string(pid1) + "\n");

    ASSERT_NE(d1.wait_log("Entering evloopRun"), npos) << d1.log();
    ASSERT_TRUE(dir.write("other", "other\n"));
    ASSERT_EQ(rename(dir.file("other").c_str(), pidfile.c_str()), 0);
    EXPECT_TRUE(terminate(pid1));
    EXPECT_NE(d1.wait_log("Leaving wc executive program"), npos);
    EXPECT_EQ(wct::read_file(pidfile), "other\n") << "a file not the daemon's was removed";
}

// Reads the listener while waiting for a log line (a listener nobody reads
// fills and drops): the end of the match, npos at the deadline.
size_t read_until_log(Daemon &d, Listener &l, const std::string &regex, int timeout_ms,
                      size_t from)
{
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t at = wct::regex_end(d.log(), regex, from);
        if (at != npos || clk::now() >= end)
            return at;
        l.next(50);
    }
}

// A service loop that stops answering the main thread's heartbeat (a
// plug-in's timer callback that blocks) is named within two periods, shown
// stuck in the status and the JSON, holds the watchdog pings back while it
// lasts, and is named again when it answers; no other loop is named.
TEST_F(InitSystem, StuckLoopIsNamedHoldsTheWatchdogBackAndIsNamedAgain)
{
    const int period = 500;
    wct::TempDir dir;
    Listener l(dir.file("notify"));
    ASSERT_TRUE(l.bound());
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    o.plugins = wct::plugins_with_fault("blocks_timer", "libenergysvc.so");
    o.env = {{"NOTIFY_SOCKET", l.address()},
             {"WATCHDOG_USEC", "400000"},
             {"WCR_LIVENESS_MS", std::to_string(period)},
             {"WCT_FAULT_BLOCK_MS", "3000"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(l.wait_for("WATCHDOG=1")) << joined(l.all()) << d.log();

    size_t blocks = read_until_log(d, l, "ENERGYSVC\\[5\\] L1: fault_blocks_timer: timer callback blocks", 5000, 0);
    ASSERT_NE(blocks, npos) << d.log();
    const std::string stuck_re = "L0: liveness: service 5 \\(ENERGYSVC\\) has not answered for \\d+ ms";
    size_t stuck = read_until_log(d, l, stuck_re, 5000, blocks);
    ASSERT_NE(stuck, npos) << d.log();
    long long t_block = log_time_ms(d.log(), blocks), t_stuck = log_time_ms(d.log(), stuck);
    EXPECT_LE(t_stuck - t_block, 2 * period) << d.log();

    std::string json = d.cli({"-j", "services", "show"});
    EXPECT_EQ(wct::python_on_json(json, "print(d['health'], d['main_responding'], "
                                        "[s['responding'] for s in d['services']])"),
              "stuck True [True, True, True, True, False]\n")
        << json;
    EXPECT_NE(l.wait_match("^STATUS=stuck: service 5 \\(ENERGYSVC\\) has not answered for \\d+ ms; "
                           "waiting for the driver$",
                           5000, true),
              "")
        << joined(l.all());

    const std::string back_re = "L0: liveness: service 5 \\(ENERGYSVC\\) answers again after \\d+ ms";
    size_t back = read_until_log(d, l, back_re, 10000, stuck);
    ASSERT_NE(back, npos) << d.log();
    long long t_back = log_time_ms(d.log(), back);
    ASSERT_TRUE(l.wait_for("WATCHDOG=1")) << "the pings do not come back: " << joined(l.all());
    l.drain();
    // Pings every 200 ms: before the episode, none in it, again after it.
    int before = 0, during = 0;
    for (size_t i = 0; i < l.all().size(); i++) {
        if (l.all()[i] != "WATCHDOG=1")
            continue;
        long long at = l.arrivals()[i];
        before += at < t_stuck;
        during += at > t_stuck + 5 && at < t_back - 5;
    }
    EXPECT_GT(before, 0) << joined(l.all());
    EXPECT_EQ(during, 0) << "pings while service 5 was stuck: " << joined(l.all());
    // The status is back to what it was, after the stuck one.
    const auto &all = l.all();
    auto was_stuck = std::find_if(all.begin(), all.end(),
                                  [](const std::string &m) { return m.rfind("STATUS=stuck:", 0) == 0; });
    EXPECT_NE(std::find(was_stuck, all.end(), "STATUS=waiting for the driver"), all.end())
        << joined(all);
    EXPECT_EQ(d.count_log("liveness: service [0-4] "), 0) << d.log();
    EXPECT_EQ(d.count_log(stuck_re), 1) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// Restarts replace every service thread under the heartbeat: a heartbeat
// lost with a thread that ended is not waited for, so no loop is named.
TEST_F(InitSystem, HeartbeatOutlivesRestarts)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    o.env = {{"WCR_LIVENESS_MS", "200"}};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    for (int i = 0; i < 5; i++) {
        int st = -1;
        d.cli({"services", "restart", "all"}, &st);
        ASSERT_EQ(st, 0);
    }
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));
    // Four more beats, a whole period and more, after the last restart.
    size_t at = d.log().size();
    for (int i = 0; i < 4; i++)
        ASSERT_NE(at = d.wait_log("liveness: heartbeat \\d+", 5000, at), npos) << d.log();
    EXPECT_EQ(d.count_log("liveness: service"), 0) << d.log();
    EXPECT_EQ(wct::python_on_json(d.cli({"-j", "services", "show"}),
                                  "print(d['health'], [s['responding'] for s in d['services']])"),
              "waiting-driver [True, True, True, True, True]\n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

} // namespace
