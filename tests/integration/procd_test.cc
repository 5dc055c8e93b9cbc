// SPDX-License-Identifier: MIT
// procd's watchdog of the daemon's instance, against the real procd: not
// process 1, it manages the services it is given on a ubusd of the test's
// own, as it does on OpenWrt. procd starts the daemon with the watchdog and
// WCR_PROCD_INSTANCE, as packaging/openwrt/files/wlcoord.init asks, and
// `ubus monitor` shows every feed procd takes and when it came.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/clock.h"
#include "support/daemon.h"
#include "support/ubus.h"

namespace {

using wct::Bus;
using wct::Daemon;
using wct::Process;
constexpr size_t npos = std::string::npos;

// A feed as ubusd hands it to procd.
const std::string kFeed =
    R"("method":"watchdog","data":{"name":"wlcoord","instance":"daemon"},"user")";

std::string json_string(const std::string &s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o + "\"";
}

// The monitor's lines, each with the moment it came (wall clock, as the
// daemon's log stamps), read on a thread of its own as they come.
class Monitor {
public:
    ~Monitor()
    {
        if (reader_.joinable()) {
            p_.kill(SIGKILL);  // its output ends, and the reader with it
            reader_.join();
        }
    }
    bool start(Bus &bus)
    {
        if (!bus.monitor(&p_))
            return false;
        reader_ = std::thread([this] { read(); });
        return true;
    }
    // Waits until `done` holds of the lines, for `ms` at most.
    template <class F>
    bool wait(int ms, F done)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return done(*this); });
    }
    // With the lines' lock held (in wait's predicate), or after wait.
    // Lines that hold `text`.
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : lines_)
            n += l.second.find(text) != npos;
        return n;
    }
    // When each feed of the instance reached procd.
    std::vector<int64_t> feeds() const
    {
        std::vector<int64_t> at;
        for (const auto &l : lines_)
            if (l.second.find(kFeed) != npos)
                at.push_back(l.first);
        return at;
    }
    // Feeds that came after `t`.
    size_t feeds_after(int64_t t) const
    {
        size_t n = 0;
        for (int64_t at : feeds())
            n += at > t;
        return n;
    }
    std::vector<int64_t> feeds_now()
    {
        std::lock_guard<std::mutex> l(m_);
        return feeds();
    }

private:
    void read()
    {
        size_t used = 0;
        for (;;) {
            pollfd p = {p_.out_fd(), POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR)
                return;
            bool open = p_.collect();
            int64_t now = wct::wall_ms();
            std::string out = p_.output();
            {
                std::lock_guard<std::mutex> l(m_);
                size_t eol;
                while ((eol = out.find('\n', used)) != npos) {
                    lines_.emplace_back(now, out.substr(used, eol - used));
                    used = eol + 1;
                }
            }
            cv_.notify_all();
            if (!open)
                return;
        }
    }
    Process p_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<int64_t, std::string>> lines_;
};

class ProcdWatchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for a private network namespace";
        std::string why = Bus::procd_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(bus_.start());
        ASSERT_TRUE(mon_.start(bus_));
        ASSERT_TRUE(bus_.start_procd(&procd_)) << procd_.output();
    }
    void TearDown() override
    {
        if (procd_.pid() <= 0)
            return;
        // procd ends the instance (SIGTERM) before it is stopped itself.
        if (started_ > 0) {
            procd_.collect();
            size_t from = procd_.output().size();
            std::string out;
            EXPECT_EQ(bus_.ubus({"call", "service", "delete", R"({"name":"wlcoord"})"}, &out), 0)
                << out;
            EXPECT_NE(procd_.wait_text("Instance wlcoord::daemon exit with error code", 20000, from),
                      npos)
                << procd_.output();
        }
        procd_.kill(SIGTERM);
        procd_.wait_exit(5000);
    }

    // Every service enabled (energy's plug-in one whose timer blocks, with
    // `blocks`), on this bus, feeding the instance `instance`.
    Daemon::Options options(wct::Env env, const std::string &instance = "wlcoord/daemon",
                            bool blocks = true)
    {
        Daemon::Options o;
        o.config = Daemon::config_all_enabled("wlan0");
        if (blocks)
            o.plugins = wct::plugins_with_fault("blocks_timer", "libenergysvc.so");
        o.env = std::move(env);
        o.env.push_back({"WCR_UBUS_SOCKET", bus_.socket()});
        o.env.push_back({"WCR_PROCD_INSTANCE", instance});
        return o;
    }
    // Hands the daemon of `d` to procd as the instance "daemon" of the
    // service "wlcoord", with a watchdog of `timeout_s` seconds (none for
    // 0), restarted at once when it ends.
    void start_under_procd(Daemon &d, int timeout_s)
    {
        std::vector<std::string> argv;
        wct::Env env;
        ASSERT_TRUE(d.prepare(&argv, &env));
        std::string cmd, vars;
        for (const auto &a : argv)
            cmd += (cmd.empty() ? "" : ",") + json_string(a);
        for (const auto &e : env)
            vars += (vars.empty() ? "" : ",") + json_string(e.first) + ":" + json_string(e.second);
        std::string watchdog =
            timeout_s ? R"(,"watchdog":["1",")" + std::to_string(timeout_s) + "\"]" : "";
        std::string set = R"({"name":"wlcoord","instances":{"daemon":{"command":[)" + cmd +
                          R"(],"env":{)" + vars + "}" + watchdog +
                          R"(,"respawn":["3600","0","5"],"term_timeout":10}}})";
        std::string out;
        ASSERT_EQ(bus_.ubus({"call", "service", "set", set}, &out), 0) << out;
        started_++;
    }
    // The instances procd started so far.
    int starts()
    {
        procd_.collect();
        std::string out = procd_.output();
        int n = 0;
        for (size_t at = 0; (at = out.find("Started instance wlcoord::daemon[", at)) != npos; at++)
            n++;
        return n;
    }

    Bus bus_;
    Monitor mon_;
    Process procd_;
    int started_ = 0;
};

// Fed every half of procd's time-out; a loop stuck for a while holds the
// feeds back and, once it answers again, a feed goes at once: the episode
// stays within procd's time-out, and procd keeps the daemon.
TEST_F(ProcdWatchdog, FedAtHalfTheTimeoutHeldBackWhileStuckAndFedAgain)
{
    const int timeout_s = 3, period = 1500;
    // A block of 700 ms, found after 200-300 ms: a stuck episode of at
    // most 500 ms, which a feed period and a beat more keep within 3 s.
    Daemon d(options({{"WCR_LIVENESS_MS", "200"}, {"WCT_FAULT_BLOCK_MS", "700"}}));
    start_under_procd(d, timeout_s);
    const std::string back_re =
        "L0: liveness: service 5 \\(ENERGYSVC\\) answers again after \\d+ ms";
    size_t back = d.wait_log(back_re, 10000);
    ASSERT_NE(back, npos) << d.log();
    std::string log = d.log();
    size_t stuck = d.wait_log("L0: liveness: service 5 \\(ENERGYSVC\\) has not answered", 0);
    ASSERT_NE(stuck, npos);
    const int64_t t_stuck = wct::log_line_ms(log, stuck), t_back = wct::log_line_ms(log, back);
    // Four feeds from the return on: the one at the return, three at the
    // period.
    ASSERT_TRUE(mon_.wait(3 * period + 2000,
                          [&](const Monitor &m) { return m.feeds_after(t_back - 5) >= 4; }))
        << mon_.feeds_now().size() << " feeds\n"
        << d.log();
    std::vector<int64_t> at = mon_.feeds_now();
    int during = 0;
    int64_t first_after = -1;
    for (int64_t t : at) {
        during += t > t_stuck + 5 && t < t_back - 5;
        if (first_after < 0 && t >= t_back - 5)
            first_after = t;
    }
    EXPECT_EQ(during, 0) << "feeds while service 5 was stuck";
    EXPECT_LE(first_after - t_back, 200) << "the feed at the return came late";
    // After it the feeds keep the period (a loaded machine may be late, not
    // early).
    for (size_t i = 1; i < at.size(); i++) {
        if (at[i - 1] <= first_after)
            continue;
        EXPECT_GE(at[i] - at[i - 1], period - 50) << "feed " << i;
        EXPECT_LE(at[i] - at[i - 1], period + 300) << "feed " << i;
    }
    EXPECT_NE(d.wait_log("procd watchdog: wlcoord/daemon has a time-out of 3 s; fed every 1500 ms",
                         0),
              npos)
        << d.log();
    EXPECT_EQ(starts(), 1) << "procd restarted the daemon:\n" << procd_.output();
    EXPECT_EQ(d.count_log("procd watchdog: .* not fed"), 0) << d.log();
}

// A loop that stays stuck: no feed after the line that names it, and procd
// restarts the daemon once its time-out has passed; the new daemon is fed
// again.
TEST_F(ProcdWatchdog, StuckLoopIsRestartedByProcd)
{
    const int timeout_s = 2;
    Daemon d(options({{"WCR_LIVENESS_MS", "400"}, {"WCT_FAULT_BLOCK_MS", "4000"}}));
    start_under_procd(d, timeout_s);
    size_t stuck = d.wait_log("L0: liveness: service 5 \\(ENERGYSVC\\) has not answered", 10000);
    ASSERT_NE(stuck, npos) << d.log();
    const int64_t t_stuck = wct::log_line_ms(d.log(), stuck);
    size_t expired = procd_.wait_text("instance wlcoord::daemon watchdog timer expired", 5000);
    ASSERT_NE(expired, npos) << procd_.output();
    const int64_t t_expired = wct::wall_ms();
    // The daemon procd restarts writes the same log: this one's first.
    const std::string first_log = d.log();
    int64_t last = -1;
    for (int64_t t : mon_.feeds_now())
        if (t < t_expired)
            last = t;
    ASSERT_GE(last, 0) << "no feed before the loop got stuck";
    EXPECT_LE(last, t_stuck + 100) << "fed after the stuck loop was named";
    EXPECT_GE(t_expired - last, timeout_s * 1000 - 50) << "procd's time-out ran short";
    EXPECT_NE(first_log.find("procd watchdog: feed of wlcoord/daemon held back: a loop does not "
                             "answer"),
              npos)
        << first_log;

    // The old daemon ends (its blocked loop returns first), procd starts
    // another, and that one is fed.
    ASSERT_NE(procd_.wait_text("Started instance wlcoord::daemon[", 15000, expired), npos)
        << procd_.output();
    const int64_t t_restart = wct::wall_ms();
    EXPECT_TRUE(mon_.wait(5000, [&](const Monitor &m) { return m.feeds_after(t_restart) > 0; }))
        << "the restarted daemon is not fed:\n"
        << procd_.output();
    EXPECT_EQ(starts(), 2) << procd_.output();
}

// What cannot be fed is said once, at level 0, and nothing is sent that
// procd would take as a change of its settings: a malformed instance name,
// an instance procd does not know (asked again at the first period, so a
// late procd is found), an instance procd has no watchdog for (asked no
// more).
TEST_F(ProcdWatchdog, WhatCannotBeFedIsSaidOnce)
{
    const std::string long_name(64, 'a');
    const char *const malformed[] = {"wlcoord", "wlcoord/", "/daemon", "wl coord/daemon",
                                     "wlcoord/dae\"mon"};
    for (const char *v : malformed) {
        Daemon d(options({}, v, false));
        ASSERT_TRUE(d.start());
        EXPECT_NE(d.wait_log("L0: procd watchdog: WCR_PROCD_INSTANCE \".*\" is not "
                             "SERVICE/INSTANCE .*; not fed"),
                  npos)
            << v << ": " << d.log();
        EXPECT_EQ(d.count_log("procd watchdog: feeding"), 0) << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
    {
        Daemon d(options({}, long_name + "/daemon", false));
        ASSERT_TRUE(d.start());
        EXPECT_NE(d.wait_log("is not SERVICE/INSTANCE"), npos) << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
    const std::string nosuch =
        R"("method":"watchdog","data":{"name":"wlcoord","instance":"nosuch"},"user")";
    {
        Daemon d(options({}, "wlcoord/nosuch", false));
        ASSERT_TRUE(d.start());
        // Three calls, at start and every 500 ms: one line.
        ASSERT_TRUE(mon_.wait(5000, [&](const Monitor &m) { return m.count(nosuch) >= 3; }))
            << d.log();
        EXPECT_EQ(d.count_log("L0: procd watchdog: wlcoord/nosuch not fed: Not found"), 1)
            << d.log();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
    // The instance procd runs has no watchdog: one call, then none.
    Daemon idle(options({}, "wlcoord/daemon", false));
    start_under_procd(idle, 0);
    ASSERT_NE(idle.wait_log("L1: procd watchdog: procd watches no time-out for wlcoord/daemon "
                            "\\(mode 0\\); not fed",
                            10000),
              npos)
        << idle.log();
    EXPECT_FALSE(mon_.wait(1500, [](const Monitor &m) { return m.feeds().size() > 1; }))
        << "fed an instance without a watchdog";
    EXPECT_EQ(mon_.feeds_now().size(), 1u);
}

}  // namespace
