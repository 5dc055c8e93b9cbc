// SPDX-License-Identifier: MIT
// The failure walk: for each kind of call that can fail (heap, socket,
// eventfd, epoll, timer, thread, open, pipe, dlopen), the real daemon runs
// once with its Nth call of that kind failing, for N = 1, 2, ... until a
// run makes fewer than N such calls. A run is the daemon's start-up with
// all five services, a driver loss and return (the radios go and come, then
// the driver's link drops and comes back), and SIGTERM. Each run either
//
//   - ends with status 1 and a level-0 line that names the cause (the
//     error text of the failed call), or
//   - goes on and recovers: every service and the handshake ready after the
//     driver came back, the shell answering, READY=1 sent, no descriptor
//     more than the run without a failure, exit status 0 at SIGTERM;
//
// and never crashes, hangs (every wait has a deadline), reports
// "all services ready" while the operator's table says otherwise, or ends
// otherwise. The kinds but the timer are failed by libwcfault.so
// (fault_preload.c), preloaded into the daemon; the timer, which is no
// system call, by the platform's own WCR_FAIL "timer#N".
//
// WCT_WALK_STRIDE=K walks every Kth N only (for a machine too slow for
// the whole walk, see docs/failure-walk.md); the figures printed say which.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/run.h"
#include "support/status.h"

namespace {

using wct::Daemon;
using wct::Process;
using clk = std::chrono::steady_clock;
constexpr size_t npos = std::string::npos;

// Deadlines (ms) of the waits of one run; a sanitizer build takes a few
// times as long as a plain one to start.
constexpr int kStartMs = 15000;
constexpr int kStepMs = 10000;

struct Kind {
    const char *name;
    bool preload;       // failed by libwcfault.so, else by the platform
    const char *cause;  // regex of the error text a line naming the cause holds
};

const Kind kKinds[] = {
    // Thread creation tells of a failed allocation as EAGAIN; the dynamic
    // loader reports one in words of its own, which the daemon passes on.
    {"heap", true,
     "Cannot allocate memory|cannot allocate memory|out of memory|Resource temporarily "
     "unavailable|dynamic lib : .+"},
    {"socket", true, "Too many open files"},
    {"eventfd", true, "Too many open files"},
    {"epoll", true, "Too many open files"},
    {"timer", false, "timer"},  // its callers say which timer they could not arm
    {"thread", true, "Resource temporarily unavailable"},
    {"open", true, "Too many open files"},
    {"pipe", true, "Too many open files"},
    {"dlopen", true, "wcfault-injected-failure"},
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// The service manager's end of NOTIFY_SOCKET: an abstract datagram socket.
class Notify {
public:
    explicit Notify(const std::string &name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, name.data(), name.size());
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
    }
    ~Notify()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }
    std::string address() const { return "@" + name_; }
    // Waits up to `ms` for one datagram; "" when none came.
    std::string next(int ms)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        got_.emplace_back(buf, (size_t)n);
        return got_.back();
    }
    int count(const std::string &text) const
    {
        return (int)std::count_if(got_.begin(), got_.end(),
                                  [&](const std::string &m) { return m.find(text) != npos; });
    }
    std::string all() const
    {
        std::string s;
        for (const auto &m : got_)
            s += "[" + m + "] ";
        return s;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;
};

// `loader`: the dynamic loader's own end, status 127 after "out of
// memory": glibc cannot undo an allocation that fails in the middle of a
// dlopen's relocation (in its symbol lookup; seen in the TSan build), so
// it ends the process there. Nothing of the
// daemon's runs then; it is told apart, not counted as a line of ours.
enum class Outcome { exited, loader, recovered, degraded, fault };

struct Result {
    long n = 0;
    bool injected = false;
    Outcome outcome = Outcome::fault;
    std::string why;    // for a fault
    std::string site;   // the failure line of the injected call
    std::string named;  // the first level-0 line after it that names the cause
};

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::exited:
        return "exited with a line";
    case Outcome::loader:
        return "ended by the dynamic loader";
    case Outcome::recovered:
        return "recovered";
    case Outcome::degraded:
        return "degraded";
    case Outcome::fault:
        return "FAULT";
    }
    return "?";
}

// The descriptors of a process, by what they are ("socket", "anon_inode:
// [eventfd]", a path), for the message of a leak.
std::string fd_listing(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[PATH_MAX];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            target[n > 0 ? n : 0] = '\0';
            out += std::string(e->d_name) + "->" + target + " ";
        }
        closedir(d);
    }
    return out;
}

class Walk : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (!WCT_FAULTS)
            GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        WCT_SKIP_WITHOUT_SOCK_DIAG();
    }

    // One run with call `n` of the kind failing (0: none).
    Result run_once(long n);
    std::string play(Daemon &d, Process &drv, Notify &l, long n);

    int baseline_fds_ = -1;  // of the run without a failure, once recovered
};

// What a run's output says: the failure line of the injected call, and
// whether a level-0 line after it names the cause.
struct Said {
    bool injected = false;
    std::string site;
    bool cause_named = false;
    std::string named;
    bool loader_fatal = false;  // the loader's "out of memory" end right after it
};

std::string tail(const std::string &t) { return t.size() > 6000 ? t.substr(t.size() - 6000) : t; }

Said read_output(const Kind &k, long n, const std::string &text)
{
    Said s;
    std::string mark =
        k.preload ? "wcfault: " + std::string(k.name) + " call " + std::to_string(n) + " fails"
                  : "plat_fail: timer call " + std::to_string(n) + " fails";
    size_t at = text.find(mark);
    if (at == npos)
        return s;
    s.injected = true;
    size_t eol = text.find('\n', at);
    s.site = text.substr(at, eol == npos ? npos : eol - at);
    std::regex cause(std::string(" L0: .*(") + k.cause + ").*");
    std::string after = text.substr(eol == npos ? text.size() : eol);
    std::smatch m;
    s.cause_named = std::regex_search(after, m, cause);
    // The next frame after the preload's is the loader's, and its line is
    // the next one.
    s.loader_fatal =
        k.preload && std::string(k.name) == "heap" &&
        std::regex_search(s.site, std::regex("fails: libwcfault[.]so\\+0x[0-9a-f]+ ld-linux")) &&
        after.compare(0, 15, "\nout of memory\n") == 0;
    if (s.cause_named)
        s.named = m.str(0);
    return s;
}

Result Walk::run_once(long n)
{
    const Kind &k = GetParam();
    Result r;
    r.n = n;
    Process drv;
    if (!drv.start({wct::bin_path("wlcoord-drvsim"), "wlan0"}) ||
        drv.wait_output("drvsim: listening on") == npos) {
        r.why = "the driver simulator did not start: " + drv.fate();
        return r;
    }
    Notify l("wct-walk-" + std::to_string(getpid()) + "-" + std::to_string(n));
    if (!l.bound()) {
        r.why = "no notify listener";
        return r;
    }
    Daemon::Options o;
    o.config = Daemon::config_all_enabled("wlan0");
    // The services' periodic work on, as installed: its timers are timers
    // to fail too.
    o.env = {{"NOTIFY_SOCKET", l.address()}, {"WCR_PLUGIN_PERIOD_MS", "1000"}};
    if (n > 0)
        o.env.push_back({"WCR_FAIL", std::string(k.name) + "#" + std::to_string(n)});
    // Every run has the preload, the one without a failure too, so that
    // its descriptors are the measure of the others.
    o.env.push_back({"LD_PRELOAD", wct::build_path("tests/walk/libwcfault.so")});
    // Under AddressSanitizer the preload comes before its runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    o.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    Daemon d(o);
    if (!d.start()) {
        r.why = "the daemon did not start: " + d.process().fate();
        return r;
    }

    r.why = play(d, drv, l, n);
    if (d.process().running()) {  // a fault left it running: the output is all there once it ends
        d.signal(SIGKILL);
        d.wait_exit(kStepMs);
    }
    Said s = read_output(k, n, wct::read_file(d.dir().file("stderr.txt")));
    r.injected = s.injected;
    r.site = s.site;
    r.named = s.named;
    int st = d.wait_exit(0);
    if (r.why == "ended" && st == 127 && s.loader_fatal) {
        r.why.clear();
        r.outcome = Outcome::loader;
    } else if (r.why == "ended") {  // before SIGTERM, or in the shutdown with status 1
        if (st != 1)
            r.why = "ended before SIGTERM: " + d.process().fate();
        else if (!s.injected)
            r.why = "exit 1 without the injected failure";
        else if (!s.cause_named)
            r.why = "exit 1 without a level-0 line naming the cause (" + std::string(k.cause) + ")";
        else
            r.why.clear();
        r.outcome = r.why.empty() ? Outcome::exited : Outcome::fault;
    } else if (r.why == "degraded") {
        if (!s.cause_named)
            r.why = "a service short of ready without a level-0 line naming the cause (" +
                    std::string(k.cause) + ")";
        else
            r.why.clear();
        r.outcome = r.why.empty() ? Outcome::degraded : Outcome::fault;
    } else {
        r.outcome = r.why.empty() ? Outcome::recovered : Outcome::fault;
    }
    if (r.outcome == Outcome::fault)
        r.why += "\n---- the end of its output:\n" +
                 tail(wct::read_file(d.dir().file("stderr.txt"))) + "\n---- the end of its log:\n" +
                 tail(d.log());
    return r;
}

// The run after its start: "" when it recovered, "degraded" when it went
// on with a service short of ready until the operator's restart, "ended"
// when it ended by itself (both judged by the caller), else what went
// wrong.
std::string Walk::play(Daemon &d, Process &drv, Notify &l, long n)
{
    // Waits for one more "all services ready" than `before`.
    auto ready_again = [&](int before) {
        auto end = clk::now() + std::chrono::milliseconds(kStepMs);
        while (l.count("STATUS=all services ready") <= before && clk::now() < end &&
               d.process().running())
            l.next(100);
        return l.count("STATUS=all services ready") > before;
    };
    // The operator's table. The failing call may be the one that serves a
    // query (a session turned away is the shell's right), or the socket's
    // set-up, which the shell tries again a moment later: one more try
    // then, once the socket is served, as an operator would.
    auto table = [&]() {
        wct::Status s = wct::status(d);
        if (!s.handshake.empty())
            return s;
        d.wait_log("shell: serving " + d.shell_socket(), kStepMs);
        return wct::status(d);
    };
    // "all services ready" must be what the operator's table says.
    auto ready_is_false = [&]() -> std::string {
        wct::Status s = table();
        if (s.handshake == "y" && wct::ready(s, {1, 2, 3, 4, 5}))
            return "";
        return "\"all services ready\" reported, but the table says:\n" +
               d.cli({"services", "status"});
    };
    auto step = [&](Process &p, const std::string &cmd, const std::string &until) {
        size_t mark = p.output().size();
        return p.write_line(cmd) && p.wait_output(until, kStepMs, mark) != npos;
    };

    // A step that did not come: a fault while the daemon runs, else its end.
    auto missing = [&](const std::string &what) {
        return d.process().running() ? what : std::string("ended");
    };
    // Waits for the next report of a settled state after `before` reports:
    // "all services ready", which must then be true, or "degraded" (a
    // service short of ready, named). "" when fine, else what is wrong.
    struct Mark {
        int ready, settled;
    };
    auto mark = [&]() {
        int ready = l.count("STATUS=all services ready");
        return Mark{ready, ready + l.count("STATUS=degraded")};
    };
    auto settle = [&](Mark before, int ms) -> std::string {
        auto end = clk::now() + std::chrono::milliseconds(ms);
        while (mark().settled <= before.settled && clk::now() < end && d.process().running())
            l.next(100);
        if (mark().settled <= before.settled)
            return missing("no settled state reported; the reports: " + l.all());
        return mark().ready > before.ready ? ready_is_false() : "";
    };
    std::string why;

    // Start-up: READY=1 once the services' threads exist and the shell
    // serves, whatever failed; then a settled state. A READY=1 that was
    // lost would leave a service manager waiting until its time-out.
    if (!(why = settle(Mark{0, 0}, kStartMs)).empty())
        return why;
    if (!d.process().running())
        return "ended";
    if (l.count("READY=1") != 1)
        return "start-up without READY=1: " + l.all();

    // The radios go and come back.
    if (drv.wait_output("drvsim: announced", kStepMs) == npos)
        return missing("no handshake with the driver at start-up");
    if (!step(drv, "unload", "drvsim: hello seq=\\d+ held"))
        return missing("no new handshake after the radios went");
    Mark before = mark();
    if (!step(drv, "load", "drvsim: announced"))
        return missing("the radios did not come back");
    if (!(why = settle(before, kStepMs)).empty())
        return why;

    // The driver's link drops and comes back.
    before = mark();
    if (!step(drv, "quit", "drvsim: quit"))
        return "the driver simulator did not quit";
    drv.wait_exit(kStepMs);
    Process drv2;
    if (!drv2.start({wct::bin_path("wlcoord-drvsim"), "wlan0"}) ||
        drv2.wait_output("drvsim: announced", kStepMs) == npos)
        return missing("the driver link did not come back");
    if (!(why = settle(before, kStepMs)).empty())
        return why;

    // Where it stands now. The link and the handshake must be back; a
    // service short of ready is the degraded end the failure left (its
    // line is asked for by the caller), which the operator's restart of
    // the services must mend.
    wct::Status end = table();
    if (end.handshake.empty())
        return missing("the shell does not answer");
    if (end.handshake != "y")
        return missing("no handshake with the driver after its return:\n" +
                       d.cli({"services", "status"}));
    bool degraded = !wct::ready(end, {1, 2, 3, 4, 5});
    if (degraded) {
        int ready_before = l.count("STATUS=all services ready");
        int st = -1;
        std::string out = d.cli({"services", "restart", "all"}, &st);
        if (st != 0)
            return missing("services restart all failed: " + out);
        if (!ready_again(ready_before))
            return missing("not ready after services restart all:\n" +
                           d.cli({"services", "status"}) + "the reports: " + l.all());
        if (!(why = ready_is_false()).empty())
            return why;
    }
    if (l.count("READY=1") != 1)
        return "READY=1 sent " + std::to_string(l.count("READY=1")) + " times";

    // No descriptor more than a run without a failure has: the shell's
    // session of the last query may still be closing, so the count is
    // waited for.
    int fds = d.fd_count();
    auto fd_end = clk::now() + std::chrono::seconds(2);
    while (baseline_fds_ >= 0 && fds > baseline_fds_ && clk::now() < fd_end) {
        l.next(50);
        fds = d.fd_count();
    }
    if (baseline_fds_ >= 0 && fds > baseline_fds_)
        return "descriptors leaked: " + std::to_string(fds) + " open, " +
               std::to_string(baseline_fds_) + " without a failure: " + fd_listing(d.pid());
    if (n == 0)
        baseline_fds_ = fds;

    if (!d.signal(SIGTERM))
        return "SIGTERM not sent: " + d.process().fate();
    int st = d.wait_exit(kStepMs);
    if (st == 1)
        return "ended";  // the call failed in the shutdown: judged as any end
    if (st != 0)
        return "SIGTERM did not end it with status 0: " + d.process().fate();
    return degraded ? "degraded" : "";
}

TEST_P(Walk, EveryFailureEndsWithALineOrRecovers)
{
    const Kind &k = GetParam();
    long stride = 1, first = 1;
    if (const char *s = getenv("WCT_WALK_STRIDE"))
        stride = std::max(1L, atol(s));
    if (const char *s = getenv("WCT_WALK_FIRST"))  // to look at one run again
        first = std::max(1L, atol(s));
    const bool verbose = getenv("WCT_WALK_VERBOSE") != nullptr;  // a line for every run

    Result base = run_once(0);
    ASSERT_EQ(base.outcome, Outcome::recovered) << "without a failure: " << base.why;
    ASSERT_GE(baseline_fds_, 0);

    int points = 0, exited = 0, loader = 0, recovered = 0, degraded = 0;
    std::vector<Result> faults;
    for (long n = first;; n += stride) {
        auto t0 = clk::now();
        Result r = run_once(n);
        if (verbose)
            printf("walk: %s#%ld %s in %lld ms\n  %s\n  %s\n", k.name, n, outcome_name(r.outcome),
                   (long long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0)
                       .count(),
                   r.site.c_str(), r.named.c_str());
        if (!r.injected) {
            if (r.outcome == Outcome::fault)
                faults.push_back(r);  // without a failure: the run itself is wrong
            break;                    // else fewer than n calls: the walk is through
        }
        points++;
        if (r.outcome == Outcome::exited)
            exited++;
        else if (r.outcome == Outcome::loader)
            loader++;
        else if (r.outcome == Outcome::recovered)
            recovered++;
        else if (r.outcome == Outcome::degraded)
            degraded++;
        else
            faults.push_back(r);
    }
    printf("walk: %-8s %4d failure points%s: %4d exited with a line, %4d ended by the dynamic "
           "loader, %4d recovered, %4d degraded (named, mended by a restart), %zu faults\n",
           k.name, points, stride > 1 ? (" (every " + std::to_string(stride) + "th)").c_str() : "",
           exited, loader, recovered, degraded, faults.size());
    for (const Result &f : faults)
        ADD_FAILURE() << k.name << "#" << f.n << ": " << f.why << "\n  "
                      << (f.site.empty() ? "(the call was not reached)" : f.site);
    EXPECT_GT(points, 0) << "no call of this kind was made: the injection does not reach it";
}

// A reconnect that could not be armed when the driver's link went, nor at
// the end of the loss's cycle, is armed by the next new handshake; made by
// "services restart all", that is on a shell session's thread, which ends
// at once: the timer must outlive it, or the link stays down for good. N
// is searched for: the first of two timer calls in a row that fail where
// the log says the reconnect could not be armed, twice.
TEST(WalkFound, AReconnectArmedFromAShellSessionOutlivesIt)
{
    if (!WCT_FAULTS)
        GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
    if (!wct::isolated())
        GTEST_SKIP() << "needs root for private network and mount namespaces";
    const std::string lost = "wlanif: cannot arm the reconnect timer";
    for (int n = 1; n <= 40; n++) {
        Process drv;
        ASSERT_TRUE(drv.start({wct::bin_path("wlcoord-drvsim"), "wlan0"}));
        ASSERT_NE(drv.wait_output("drvsim: listening on"), npos) << drv.fate();
        Daemon::Options o;
        o.config = Daemon::config_all_enabled("wlan0");
        // Two timers in a row: the reconnect's, and its second chance at
        // the end of the loss's cycle, on the main thread.
        o.env = {{"WCR_FAIL", "timer#" + std::to_string(n) + ",timer#" + std::to_string(n + 1)}};
        Daemon d(o);
        ASSERT_TRUE(d.start()) << d.process().fate();
        ASSERT_NE(drv.wait_output("drvsim: announced", kStepMs), npos) << d.log();
        ASSERT_TRUE(drv.write_line("quit"));
        drv.wait_exit(kStepMs);
        size_t at = d.wait_log(lost, 300);
        if (at == npos || d.wait_log(lost, 300, at + 1) == npos) {
            ASSERT_NE(d.wait_log("timer call " + std::to_string(n) + " fails", 0), npos)
                << "no reconnect timer among the first " << n << " timers:\n"
                << d.log();
            continue;
        }
        int st = -1;
        std::string out = d.cli({"services", "restart", "all"}, &st);
        ASSERT_EQ(st, 0) << out;
        Process back;
        ASSERT_TRUE(back.start({wct::bin_path("wlcoord-drvsim"), "wlan0"}));
        EXPECT_NE(back.wait_output("drvsim: announced", kStepMs), npos)
            << "timer#" << n << ": the driver link did not come back after the restart:\n"
            << d.log();
        return;
    }
    FAIL() << "no run lost its reconnect timer";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Walk, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
