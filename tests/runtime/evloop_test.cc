// SPDX-License-Identifier: MIT
// Event loop: fd watches, timers, abort, and generations of registrations.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/evloop.h"

using rt_test::Recorder;
using rt_test::SvcThread;

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        close(r);
        close(w);
    }
    void poke() const
    {
        char c = 'x';
        ssize_t n = write(w, &c, 1);
        (void)n;
    }
};

void drain_fd(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void fd_record(int fd, uint32_t events, void *arg)
{
    drain_fd(fd);
    static_cast<Recorder<uint32_t> *>(arg)->add(events);
}

void timer_record(void *arg) { static_cast<Recorder<int> *>(arg)->add(1); }

std::atomic<int> g_stale_calls;
void stale_fd_cb(int fd, uint32_t, void *)
{
    drain_fd(fd);
    ++g_stale_calls;
}
void stale_timer_cb(void *) { ++g_stale_calls; }

TEST(EvloopTest, FdWatchCallsBackUntilRemoved)
{
    // Declared before the loop thread: destroyed after it has ended, so no
    // callback can reach them after the test body, however it leaves.
    Recorder<uint32_t> seen;
    SvcThread loop(2);
    Pipe p;
    ASSERT_EQ(evloopFdAdd(2, p.r, EPOLLIN, fd_record, &seen), 0);
    EXPECT_EQ(evloopFdAdd(2, p.r, EPOLLIN, fd_record, &seen), -1);  // one watch per fd
    p.poke();
    ASSERT_TRUE(seen.wait_count(1));
    EXPECT_TRUE(seen.items()[0] & EPOLLIN);
    ASSERT_EQ(evloopFdDel(2, p.r), 0);
    EXPECT_EQ(evloopFdDel(2, p.r), -1);
    p.poke();
    loop.run([] {});  // a pass after the poke
    loop.run([] {});
    EXPECT_EQ(seen.size(), 1u);
}

TEST(EvloopTest, TimersFireOnceOrPeriodically)
{
    Recorder<int> once, periodic, marker;  // outlive the loop thread
    SvcThread loop(3);
    int h1 = evloopTimerAdd(3, 1, 0, timer_record, &once);
    int h2 = evloopTimerAdd(3, 1, 1, timer_record, &periodic);
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    EXPECT_NE(h1, h2);
    ASSERT_TRUE(periodic.wait_count(5));
    ASSERT_TRUE(once.wait_count(1));
    EXPECT_EQ(evloopTimerDel(3, h1), -1);  // a one-shot timer is gone once it fired
    ASSERT_EQ(evloopTimerDel(3, h2), 0);
    size_t after = periodic.size();
    // Let a later timer fire a few times: the deleted one stays silent.
    int h3 = evloopTimerAdd(3, 1, 1, timer_record, &marker);
    ASSERT_TRUE(marker.wait_count(3));
    evloopTimerDel(3, h3);
    EXPECT_EQ(periodic.size(), after);
    EXPECT_EQ(once.size(), 1u);
    EXPECT_EQ(evloopTimerDel(3, 0), -1);
    EXPECT_EQ(evloopTimerDel(3, 12345), -1);
}

TEST(EvloopTest, RegistrationsOfAnEndedThreadNeverCallBack)
{
    Recorder<int> marker;  // outlives the loop thread
    Recorder<uint32_t> seen;
    SvcThread loop(1);
    Pipe p;
    g_stale_calls = 0;
    // A "plug-in" thread registers on loop 1 and ends.
    std::thread plugin([&] {
        ASSERT_EQ(evloopFdAdd(1, p.r, EPOLLIN, stale_fd_cb, nullptr), 0);
        ASSERT_GT(evloopTimerAdd(1, 1, 1, stale_timer_cb, nullptr), 0);
        ASSERT_GT(evloopTimerAdd(1, 0, 0, stale_timer_cb, nullptr), 0);
    });
    plugin.join();
    int seen_at_join = g_stale_calls.load();
    p.poke();
    int h = evloopTimerAdd(1, 1, 1, timer_record, &marker);
    ASSERT_TRUE(marker.wait_count(5));
    evloopTimerDel(1, h);
    EXPECT_EQ(g_stale_calls.load(), seen_at_join);
    // The fd is free for a new watch: the old one was removed.
    ASSERT_EQ(evloopFdAdd(1, p.r, EPOLLIN, fd_record, &seen), 0);
    ASSERT_TRUE(seen.wait_count(1));
    evloopFdDel(1, p.r);
}

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A timer that records when it fired, as milliseconds of CLOCK_MONOTONIC.
struct Stamp {
    Recorder<std::pair<int, int64_t>> *rec;
    int name;
};
void stamp_cb(void *arg)
{
    auto *s = static_cast<Stamp *>(arg);
    s->rec->add({s->name, mono_ms()});
}

// Timers added in any order fire in the order of their expiry, none before
// it, and a timer added from another thread wakes a loop that waits for a
// later one.
TEST(EvloopTest, TimersFireInExpiryOrderAndNeverEarly)
{
    Recorder<std::pair<int, int64_t>> fired;  // outlives the loop thread
    const int delays[] = {60, 0, 40, 20, 5};
    std::vector<Stamp> stamps;
    for (int d : delays)
        stamps.push_back({&fired, d});
    SvcThread loop(3);
    int64_t added_at = 0;
    loop.run([&] {
        added_at = mono_ms();
        for (Stamp &s : stamps)
            ASSERT_GT(evloopTimerAdd(3, (uint32_t)s.name, 0, stamp_cb, &s), 0);
    });
    ASSERT_TRUE(fired.wait_count(std::size(delays)));
    std::vector<int> order;
    for (auto [delay, at] : fired.items()) {
        order.push_back(delay);
        EXPECT_GE(at, added_at + delay) << "timer of " << delay << " ms fired early";
    }
    EXPECT_EQ(order, (std::vector<int>{0, 5, 20, 40, 60}));

    // The loop now waits for an hour; a timer from this thread must not.
    Recorder<std::pair<int, int64_t>> late, soon;
    Stamp hour{&late, 3600000}, now{&soon, 0};
    const int h = evloopTimerAdd(3, 3600000, 0, stamp_cb, &hour);
    ASSERT_GT(h, 0);
    loop.run([] {});  // the loop has timed its wait for the hour
    ASSERT_GT(evloopTimerAdd(3, 0, 0, stamp_cb, &now), 0);
    EXPECT_TRUE(soon.wait_count(1));
    EXPECT_EQ(evloopTimerDel(3, h), 0);
    EXPECT_EQ(late.size(), 0u);
}

// A periodic timer keeps its schedule: a callback that overruns several
// periods gets one catch-up call for all it missed, and the call after it
// comes on the original schedule, not a period after the late one.
constexpr int kPeriod = 80;
Recorder<int64_t> *g_ticks;
void overrunning_tick(void *)
{
    g_ticks->add(mono_ms());
    if (g_ticks->size() == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeriod * 7 / 2));
}

TEST(EvloopTest, PeriodicTimerKeepsItsScheduleAfterAnOverrun)
{
    Recorder<int64_t> ticks;
    g_ticks = &ticks;
    SvcThread loop(4);
    int64_t added_at = 0;
    int h = 0;
    loop.run([&] {
        added_at = mono_ms();
        h = evloopTimerAdd(4, kPeriod, kPeriod, overrunning_tick, nullptr);
    });
    ASSERT_GT(h, 0);
    ASSERT_TRUE(ticks.wait_count(3));
    ASSERT_EQ(evloopTimerDel(4, h), 0);
    const std::vector<int64_t> t = ticks.items();
    // Due at added + 1, 2, 3, ... periods: the first call ends after
    // added + 4.5 periods, the catch-up follows at once, and the third call
    // is the one due at added + 5 periods.
    EXPECT_GE(t[0], added_at + kPeriod);
    EXPECT_GE(t[1], t[0] + kPeriod * 7 / 2);
    EXPECT_GE(t[2], added_at + 5 * kPeriod) << "called before its time";
    EXPECT_LT(t[2] - t[1], kPeriod) << "schedule restarted from the late call";
}

// Watches and timers share a loop's 256 slots: a full loop refuses both
// with ENOSPC, and the timer list stays in order through removals from
// its middle.
TEST(EvloopTest, AFullLoopRefusesAndItsFreedSlotsServeAgain)
{
    Recorder<int> soon;  // outlives the loop thread
    SvcThread loop(5);
    std::vector<int> handles;
    for (;;) {
        // Expiries an hour away, in no order, so that each lands mid-list.
        const uint32_t delay = 3600000 + (uint32_t)(handles.size() * 7919 % 1000);
        const int h = evloopTimerAdd(5, delay, 0, stale_timer_cb, nullptr);
        if (h < 0)
            break;
        handles.push_back(h);
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_GE(handles.size(), 250u);  // the loop's own watches hold the rest
    Pipe p;
    EXPECT_EQ(evloopFdAdd(5, p.r, EPOLLIN, stale_fd_cb, nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);

    for (size_t i = 0; i < handles.size(); i += 2)
        ASSERT_EQ(evloopTimerDel(5, handles[i]), 0);
    ASSERT_GT(evloopTimerAdd(5, 0, 0, timer_record, &soon), 0);
    EXPECT_TRUE(soon.wait_count(1));
    for (size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(evloopTimerDel(5, handles[i]), i % 2 ? 0 : -1) << i;
}

// What a callback registers belongs to that callback's owner, whichever
// thread runs it: a plug-in thread's timer on another loop that adds a
// timer there leaves nothing behind when the plug-in thread ends.
std::atomic<int> g_child;
Recorder<int> *g_child_added;
void adopting_cb(void *)
{
    g_child = evloopTimerAdd(2, 1000, 1000, stale_timer_cb, nullptr);
    g_child_added->add(1);
}

TEST(EvloopTest, RegistrationFromACallbackBelongsToTheCallbacksOwner)
{
    SvcThread loop(2);
    Recorder<int> added;
    g_child_added = &added;
    g_child = 0;
    std::thread plugin([&] {
        ASSERT_GT(evloopTimerAdd(2, 0, 0, adopting_cb, nullptr), 0);
        ASSERT_TRUE(added.wait_count(1));  // the plug-in thread still lives
    });
    plugin.join();
    ASSERT_GT(g_child.load(), 0);
    EXPECT_EQ(evloopTimerDel(2, g_child), -1) << "removed with the plug-in thread";

    // Registered by the loop's own thread from its callback: stays its own.
    g_child = 0;
    loop.run([] { ASSERT_GT(evloopTimerAdd(2, 0, 0, adopting_cb, nullptr), 0); });
    ASSERT_TRUE(added.wait_count(2));
    EXPECT_EQ(evloopTimerDel(2, g_child), 0);
}

// A one-shot timer's registration stays until its callback has returned, so
// that the end of its owner waits for a running call like for any other.
std::atomic<int> g_oneshot, g_del_inside;
Recorder<int> *g_oneshot_done;
void oneshot_cb(void *)
{
    g_del_inside = evloopTimerDel(2, g_oneshot);
    g_oneshot_done->add(1);
}

TEST(EvloopTest, OneShotTimerIsRegisteredWhileItsCallbackRuns)
{
    SvcThread loop(2);
    Recorder<int> done;
    g_oneshot_done = &done;
    g_del_inside = -2;
    loop.run([] { g_oneshot = evloopTimerAdd(2, 0, 0, oneshot_cb, nullptr); });
    ASSERT_TRUE(done.wait_count(1));
    EXPECT_EQ(g_del_inside.load(), 0);
    EXPECT_EQ(evloopTimerDel(2, g_oneshot), -1);  // and gone after it
}

// Removal from another thread while the loop runs that very callback: the
// removal returns only after the callback has returned.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_entered, g_release, g_returned;

void blocking_cb(int fd, uint32_t, void *)
{
    drain_fd(fd);
    std::unique_lock<std::mutex> g(g_mu);
    g_entered = true;
    g_cv.notify_all();
    g_cv.wait_for(g, rt_test::kDeadline, [] { return g_release; });
    g_returned = true;
}

TEST(EvloopTest, RemovalWaitsForARunningCallback)
{
    SvcThread loop(4);
    Pipe p;
    ASSERT_EQ(evloopFdAdd(4, p.r, EPOLLIN, blocking_cb, nullptr), 0);
    p.poke();
    {
        std::unique_lock<std::mutex> g(g_mu);
        ASSERT_TRUE(g_cv.wait_for(g, rt_test::kDeadline, [] { return g_entered; }));
    }
    std::promise<void> removing;
    std::thread releaser([&] {
        removing.get_future().wait();
        std::lock_guard<std::mutex> g(g_mu);
        g_release = true;
        g_cv.notify_all();
    });
    removing.set_value();
    ASSERT_EQ(evloopFdDel(4, p.r), 0);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_TRUE(g_returned);
    }
    releaser.join();
}

TEST(EvloopTest, AbortWakesABlockedLoopAndStaysWithItsGeneration)
{
    {
        SvcThread first(5);
        // Aborted from another thread while blocked: the loop ends.
        EXPECT_EQ(evloopAbort(5), 0);
        first.join();
    }
    // A loop nobody runs cannot be aborted ahead by another thread, and the
    // next thread of the id starts without the earlier abort.
    EXPECT_EQ(evloopAbort(5), -1);
    std::atomic<int> aborted_at_start{-1};
    SvcThread second(5, {.setup = [&] { aborted_at_start = evloopIsAbort(5); }});
    EXPECT_EQ(aborted_at_start.load(), 0);
    int now = -1;
    second.run([&] { now = evloopIsAbort(5); });
    EXPECT_EQ(now, 0);
}

TEST(EvloopTest, RestartedIdDoesNotSeeTheEarlierThreadsTimers)
{
    g_stale_calls = 0;
    {
        SvcThread first(2, {.setup = [] { evloopTimerAdd(2, 3600000, 0, stale_timer_cb, nullptr); }});
        first.run([] { evloopTimerAdd(2, 1, 1, stale_timer_cb, nullptr); });
    }
    int at_end = g_stale_calls.load();
    // The second thread's own timer keeps firing until that thread ends:
    // the recorder it writes into must outlive it (declared first, so
    // destroyed after the thread has been joined).
    Recorder<int> marker;
    SvcThread second(2);
    second.run([&] { evloopTimerAdd(2, 1, 1, timer_record, &marker); });
    ASSERT_TRUE(marker.wait_count(5));
    EXPECT_EQ(g_stale_calls.load(), at_end);
}

TEST(EvloopTest, BadIdsAreRefused)
{
    const int bad[] = {-1, 6, 7, 64, 1 << 20};
    for (int id : bad) {
        SCOPED_TRACE(id);
        EXPECT_EQ(evloopRunPrepare(id), -1);
        EXPECT_EQ(evloopOnce(id), -1);
        EXPECT_EQ(evloopAbort(id), -1);
        EXPECT_NE(evloopIsAbort(id), 0);
        EXPECT_EQ(evloopFdAdd(id, 0, EPOLLIN, stale_fd_cb, nullptr), -1);
        EXPECT_EQ(evloopTimerAdd(id, 1, 0, stale_timer_cb, nullptr), -1);
    }
    EXPECT_EQ(evloopFdAdd(1, -1, EPOLLIN, stale_fd_cb, nullptr), -1);
    EXPECT_EQ(evloopFdAdd(1, 0, EPOLLIN, nullptr, nullptr), -1);
}

}  // namespace
