// SPDX-License-Identifier: MIT
// Message module figures with 1, 2, 4 and 5 concurrent senders, each beside
// a baseline that does the same work in the same run:
//   round trip: sender k (service k) sends a control message to endpoint 0,
//     whose listener echoes one back, and waits for it in its own loop;
//     against one echo thread answering N clients over eventfds (epoll on
//     both sides, the bare ping-pong).
//   throughput: N senders into endpoint 0 with a counting listener, against
//     N producers into one mutex-guarded queue whose consumer an eventfd
//     wakes.
// Each repetition runs both sides back to back, alternating which goes
// first. The receiving thread is pinned to one CPU and sender k to the k-th
// next. A side is timed from the release of its senders until every sender
// has its last reply (round trip) or saw its last message delivered
// (throughput); only delivered messages count, drops are reported apart.
// Printed: medians over the repetitions, and the median of the per-repetition
// ratios module / baseline (round trip: below 1 is faster; throughput: above
// 1 is more).
//
// Usage: rt_md_bench [--reps N] [--smoke]. --smoke (or any
// --benchmark_min_time=..., as bench/run passes) makes one short repetition.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "support/clock.h"
#include "platform/evloop.h"
#include "platform/md.h"

namespace {

constexpr int kReceiverCpu = 1;  // endpoint 0's loop, the echo thread, the consumer
constexpr int kMaxSenders = MD_MAX_IDS - 1;
const int kSenderCounts[] = {1, 2, 4, 5};

// Flow control, the same for both sides: endpoint 0 holds a bounded number
// of messages (the module drops what does not fit, it never blocks a
// sender), so the senders together keep at most kWindow messages in flight,
// each waiting for its own deliveries every quarter of its share.
constexpr uint64_t kWindow = 1024;

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// --- per-sender delivery counts, waited on by the sender ------------------

struct alignas(64) Lane {
    std::atomic<uint64_t> received;
    std::atomic<uint64_t> wait_for;
    std::mutex mu;
    std::condition_variable cv;
    double done_at;  // written by the sender, read after its join
};

Lane g_lanes[kMaxSenders + 1];

void reset_lanes()
{
    for (Lane &l : g_lanes) {
        l.received = 0;
        l.wait_for = 0;
        l.done_at = 0;
    }
}

// The receiver counts a delivered message of sender `src`. Sequentially
// consistent with the sender's store of wait_for and its look at received:
// either it sees this count, or this sees its target and wakes it.
void count(uint32_t src)
{
    Lane &l = g_lanes[src <= (uint32_t)kMaxSenders ? src : 0];
    const uint64_t n = l.received.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (n == l.wait_for.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> g(l.mu);
        l.cv.notify_all();
    }
}

void wait_received(Lane &l, uint64_t target)
{
    if (l.received.load(std::memory_order_seq_cst) >= target)
        return;
    l.wait_for.store(target, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> g(l.mu);
    l.cv.wait(g, [&] { return l.received.load(std::memory_order_seq_cst) >= target; });
}

// Before a sender's message number `sent` (`dropped` of them refused): room
// in its share of the window?
void wait_window(Lane &l, uint64_t sent, uint64_t dropped, uint64_t share)
{
    const uint64_t chunk = std::max<uint64_t>(share / 4, 1);
    const uint64_t accepted = sent - dropped;
    if (sent % chunk == 0 && accepted >= share)
        wait_received(l, accepted - share + chunk);
}

// Released at once when the timed part begins.
class StartGate {
public:
    void wait()
    {
        ready_.fetch_add(1);
        ready_.notify_all();
        go_.wait(false);
    }
    // Waits for `n` threads at the gate, opens it, returns the start time.
    double open(int n)
    {
        for (int r; (r = ready_.load()) < n;)
            ready_.wait(r);
        const double t0 = now_s();
        go_ = true;
        go_.notify_all();
        return t0;
    }

private:
    std::atomic<int> ready_{0};
    std::atomic<bool> go_{false};
};

double last_done(int senders)
{
    double t = 0;
    for (int k = 1; k <= senders; ++k)
        t = std::max(t, g_lanes[k].done_at);
    return t;
}

// --- the module's side: endpoint 0 on a thread of its own -----------------

void echo_cb(md_event *e)
{
    if (e->msg)
        md_send_ctrl_msg_to_service(0, md_msg_get_src_service(e->msg), CTRL_START);
}

void count_cb(md_event *e)
{
    if (e->msg)
        count(md_msg_get_src_service(e->msg));
}

class MainThread {
public:
    explicit MainThread(md_event_cb cb)
    {
        std::atomic<bool> ready{false};
        t_ = std::thread([&] {
            wct::pin_nth(kReceiverCpu);
            md_init(0);
            md_listen_table_register(0, MD_EVENT_MESSAGE, 0, cb);
            md_do_listen_init_cb(0);
            evloopRunPrepare(0);
            ready = true;
            ready.notify_all();
            while (!evloopIsAbort(0))
                evloopOnce(0);
        });
        ready.wait(false);
    }
    ~MainThread()
    {
        evloopAbort(0);
        t_.join();
    }

private:
    std::thread t_;
};

thread_local bool t_reply;  // set by a service's listener, on its own thread
void reply_cb(md_event *) { t_reply = true; }

struct Result {
    double seconds;
    uint64_t delivered;
    uint64_t dropped;
};

Result md_round_trip(int senders, uint64_t rounds)
{
    reset_lanes();
    MainThread main0(echo_cb);
    StartGate gate;
    std::vector<std::thread> ts;
    for (int id = 1; id <= senders; ++id)
        ts.emplace_back([&, id] {
            wct::pin_nth(kReceiverCpu + id);
            md_init(id);
            md_listen_table_register(id, MD_EVENT_MESSAGE, 0, reply_cb);
            md_do_listen_init_cb(id);
            evloopRunPrepare(id);
            gate.wait();
            for (uint64_t i = 0; i < rounds; ++i) {
                t_reply = false;
                md_send_ctrl_msg_to_service((uint32_t)id, 0, CTRL_DEINIT_DONE);
                while (!t_reply)
                    evloopOnce(id);
            }
            g_lanes[id].done_at = now_s();
        });
    const double t0 = gate.open(senders);
    for (auto &t : ts)
        t.join();
    return {last_done(senders) - t0, rounds * (uint64_t)senders, 0};
}

Result md_throughput(int senders, uint64_t each)
{
    reset_lanes();
    MainThread main0(count_cb);
    StartGate gate;
    std::atomic<uint64_t> dropped_total{0};
    const uint64_t share = kWindow / (uint64_t)senders;
    std::vector<std::thread> ts;
    for (int id = 1; id <= senders; ++id)
        ts.emplace_back([&, id] {
            wct::pin_nth(kReceiverCpu + id);
            Lane &l = g_lanes[id];
            gate.wait();
            uint64_t dropped = 0;
            for (uint64_t i = 0; i < each; ++i) {
                wait_window(l, i, dropped, share);
                if (md_send_ctrl_msg_to_service((uint32_t)id, 0, CTRL_DEINIT_DONE) != 0)
                    ++dropped;
            }
            wait_received(l, each - dropped);
            l.done_at = now_s();
            dropped_total += dropped;
        });
    const double t0 = gate.open(senders);
    for (auto &t : ts)
        t.join();
    const uint64_t dropped = dropped_total.load();
    return {last_done(senders) - t0, each * (uint64_t)senders - dropped, dropped};
}

// --- the baselines ---------------------------------------------------------

void write_one(int fd)
{
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
}

// One echo thread answers N clients, each over a pair of eventfds.
Result eventfd_round_trip(int senders, uint64_t rounds)
{
    reset_lanes();
    int to_echo[kMaxSenders + 1], to_client[kMaxSenders + 1];
    for (int k = 1; k <= senders; ++k) {
        to_echo[k] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        to_client[k] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> echo_ready{false};
    std::thread echo([&] {
        wct::pin_nth(kReceiverCpu);
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        for (int k = 1; k <= senders; ++k) {
            ev.data.u32 = (uint32_t)k;
            epoll_ctl(ep, EPOLL_CTL_ADD, to_echo[k], &ev);
        }
        ev.data.u32 = 0;
        epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev);
        echo_ready = true;
        echo_ready.notify_all();
        for (bool done = false; !done;) {
            epoll_event out[8];
            const int n = epoll_wait(ep, out, 8, -1);
            for (int i = 0; i < n; ++i) {
                const uint32_t k = out[i].data.u32;
                uint64_t v;
                if (k == 0)
                    done = true;
                else if (read(to_echo[k], &v, sizeof v) == sizeof v)
                    write_one(to_client[k]);
            }
        }
        close(ep);
    });
    echo_ready.wait(false);
    StartGate gate;
    std::vector<std::thread> ts;
    for (int k = 1; k <= senders; ++k)
        ts.emplace_back([&, k] {
            wct::pin_nth(kReceiverCpu + k);
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev = {};
            ev.events = EPOLLIN;
            epoll_ctl(ep, EPOLL_CTL_ADD, to_client[k], &ev);
            gate.wait();
            for (uint64_t i = 0; i < rounds; ++i) {
                write_one(to_echo[k]);
                for (;;) {
                    epoll_event out[8];
                    uint64_t v;
                    epoll_wait(ep, out, 8, -1);
                    if (read(to_client[k], &v, sizeof v) == sizeof v)
                        break;
                }
            }
            g_lanes[k].done_at = now_s();
            close(ep);
        });
    const double t0 = gate.open(senders);
    for (auto &t : ts)
        t.join();
    write_one(stop);
    echo.join();
    for (int k = 1; k <= senders; ++k) {
        close(to_echo[k]);
        close(to_client[k]);
    }
    close(stop);
    return {last_done(senders) - t0, rounds * (uint64_t)senders, 0};
}

// The same hand-off built by hand: producers append one element per lock
// and write the eventfd when the queue was empty; the consumer swaps the
// queue out whole and reads every element (a consumer that never touched
// them would save itself the cache misses any real listener pays).
struct Item {
    uint32_t src, type, value;
    void *payload;
};

Result mutex_queue_throughput(int senders, uint64_t each)
{
    reset_lanes();
    std::mutex qmu;
    std::vector<Item> queue;
    queue.reserve(kWindow);
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop{false};
    std::atomic<bool> consumer_ready{false};
    std::thread consumer([&] {
        wct::pin_nth(kReceiverCpu);
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
        std::vector<Item> batch;
        batch.reserve(kWindow);
        consumer_ready = true;
        consumer_ready.notify_all();
        while (!stop.load(std::memory_order_relaxed)) {
            epoll_event out[8];
            epoll_wait(ep, out, 8, -1);
            uint64_t v;
            ssize_t r = read(efd, &v, sizeof v);
            (void)r;
            {
                std::lock_guard<std::mutex> g(qmu);
                batch.swap(queue);
            }
            for (const Item &it : batch) {
                uint64_t seen = it.type ^ it.value ^ (uintptr_t)it.payload;
                benchmark::DoNotOptimize(seen);
                count(it.src);
            }
            batch.clear();
        }
        close(ep);
    });
    consumer_ready.wait(false);
    StartGate gate;
    const uint64_t share = kWindow / (uint64_t)senders;
    std::vector<std::thread> ts;
    for (int k = 1; k <= senders; ++k)
        ts.emplace_back([&, k] {
            wct::pin_nth(kReceiverCpu + k);
            Lane &l = g_lanes[k];
            gate.wait();
            for (uint64_t i = 0; i < each; ++i) {
                wait_window(l, i, 0, share);
                bool was_empty;
                {
                    std::lock_guard<std::mutex> g(qmu);
                    was_empty = queue.empty();
                    queue.push_back(Item{(uint32_t)k, MD_MSG_CONTROL, CTRL_DEINIT_DONE, nullptr});
                }
                if (was_empty)
                    write_one(efd);
            }
            wait_received(l, each);
            l.done_at = now_s();
        });
    const double t0 = gate.open(senders);
    for (auto &t : ts)
        t.join();
    stop = true;
    write_one(efd);
    consumer.join();
    close(efd);
    return {last_done(senders) - t0, each * (uint64_t)senders, 0};
}

// --- the driver --------------------------------------------------------------

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figure {
    const char *name;
    Result (*module)(int, uint64_t);
    Result (*baseline)(int, uint64_t);
    const char *baseline_name;
    bool is_rate;     // messages per second (else microseconds per round trip)
    uint64_t total;   // work of one side: round trips per sender, or messages over all senders
};

// A side's figure: microseconds per round trip as one sender sees it, or
// delivered messages per second over all senders.
double value_of(const Figure &f, const Result &r, uint64_t work)
{
    if (f.is_rate)
        return (double)r.delivered / r.seconds / 1e6;
    return r.seconds / (double)work * 1e6;
}

void run_figure(const Figure &f, int senders, int reps)
{
    const uint64_t work = f.is_rate ? f.total / (uint64_t)senders : f.total;
    std::vector<double> mod, base, ratio;
    uint64_t dropped = 0;
    for (int r = 0; r < reps; ++r) {
        Result a, b;
        if (r % 2 == 0) {
            b = f.baseline(senders, work);
            a = f.module(senders, work);
        } else {
            a = f.module(senders, work);
            b = f.baseline(senders, work);
        }
        dropped += a.dropped + b.dropped;
        const double va = value_of(f, a, work), vb = value_of(f, b, work);
        mod.push_back(va);
        base.push_back(vb);
        ratio.push_back(va / vb);
    }
    printf("%-22s %7d %12.2f %12.2f %8.2f %8llu   %s\n", f.name, senders, median(mod),
           median(base), median(ratio), (unsigned long long)dropped, f.baseline_name);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    int reps = 9;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = atoi(argv[++i]);
        else if (strcmp(argv[i], "--smoke") == 0 || strncmp(argv[i], "--benchmark_min_time", 20) == 0)
            smoke = true;
        else {
            fprintf(stderr, "usage: %s [--reps N] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    if (smoke)
        reps = 1;
    if (reps < 1)
        reps = 1;
    const Figure figures[] = {
        {"round trip (us)", md_round_trip, eventfd_round_trip, "eventfd ping-pong, one echo thread",
         false, smoke ? 200u : 20000u},
        {"throughput (M msg/s)", md_throughput, mutex_queue_throughput,
         "mutex-guarded queue + eventfd", true, smoke ? 20000u : 2000000u},
    };
    printf("message module, %d repetitions each, alternating which side runs first; medians\n", reps);
    printf("%-22s %7s %12s %12s %8s %8s   %s\n", "figure", "senders", "module", "baseline",
           "ratio", "dropped", "baseline");
    for (const Figure &f : figures)
        for (int n : kSenderCounts)
            run_figure(f, n, reps);
    return 0;
}
