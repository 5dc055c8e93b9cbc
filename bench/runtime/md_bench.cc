// Message module figures, each beside a baseline of the same shape:
//   round trip service -> endpoint 0 (echo listener) -> service, against an
//   eventfd + epoll ping-pong between two threads;
//   throughput of one service into endpoint 0 with a do-nothing listener,
//   against a batched mutex queue + eventfd hand-off.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "platform/evloop.h"
#include "platform/md.h"

namespace {

constexpr int kMainCpu = 1;
constexpr int kServiceCpu = 2;

// --- the main thread: endpoint 0 with a listener, run until aborted -------

std::atomic<uint64_t> g_received;
std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_wait_for;  // under g_mu

void echo_cb(md_event *e)
{
    if (e->msg)
        md_send_ctrl_msg_to_service(0, md_msg_get_src_service(e->msg), CTRL_START);
}

void count_cb(md_event *)
{
    // Sequentially consistent with the waiter's store of g_wait_for and its
    // look at g_received: either it sees this count, or this sees its target.
    uint64_t n = g_received.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (n == __atomic_load_n(&g_wait_for, __ATOMIC_SEQ_CST)) {
        std::lock_guard<std::mutex> g(g_mu);
        g_cv.notify_all();
    }
}

class MainThread {
public:
    explicit MainThread(md_event_cb cb)
    {
        std::atomic<bool> ready{false};
        t_ = std::thread([&] {
            rt_bench::pin(kMainCpu);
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

// --- the service side: endpoint 1 on the benchmark's own thread -----------

bool g_reply;  // set by the service's listener, read on the same thread
void reply_cb(md_event *) { g_reply = true; }

// The benchmark thread becomes service 1 for the time of one benchmark: its
// generation ends with the thread, so each benchmark runs this on a fresh
// helper thread.
template <typename Fn>
void as_service(Fn fn)
{
    std::thread t([&] {
        rt_bench::pin(kServiceCpu);
        md_init(1);
        md_listen_table_register(1, MD_EVENT_MESSAGE, 0, reply_cb);
        md_do_listen_init_cb(1);
        evloopRunPrepare(1);
        fn();
    });
    t.join();
}

void BM_RoundTrip_Md(benchmark::State &state)
{
    MainThread main0(echo_cb);
    as_service([&] {
        for (auto _ : state) {
            g_reply = false;
            md_send_ctrl_msg_to_service(1, 0, CTRL_DEINIT_DONE);
            while (!g_reply)
                evloopOnce(1);
        }
    });
}

void BM_RoundTrip_EventfdPingPong(benchmark::State &state)
{
    int to_peer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int to_me = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread peer([&] {
        rt_bench::pin(kMainCpu);
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = to_peer;
        epoll_ctl(ep, EPOLL_CTL_ADD, to_peer, &ev);
        ev.data.fd = stop;
        epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev);
        for (;;) {
            epoll_event out[8];
            int n = epoll_wait(ep, out, 8, -1);
            bool done = false;
            for (int i = 0; i < n; ++i) {
                uint64_t v;
                if (out[i].data.fd == stop) {
                    done = true;
                    continue;
                }
                if (read(to_peer, &v, sizeof v) == sizeof v) {
                    uint64_t one = 1;
                    ssize_t w = write(to_me, &one, sizeof one);
                    (void)w;
                }
            }
            if (done)
                break;
        }
        close(ep);
    });
    std::thread me([&] {
        rt_bench::pin(kServiceCpu);
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = to_me;
        epoll_ctl(ep, EPOLL_CTL_ADD, to_me, &ev);
        for (auto _ : state) {
            uint64_t one = 1, v;
            ssize_t w = write(to_peer, &one, sizeof one);
            (void)w;
            for (;;) {
                epoll_event out[8];
                epoll_wait(ep, out, 8, -1);
                if (read(to_me, &v, sizeof v) == sizeof v)
                    break;
            }
        }
        close(ep);
    });
    me.join();
    uint64_t one = 1;
    ssize_t w = write(stop, &one, sizeof one);
    (void)w;
    peer.join();
    close(to_peer);
    close(to_me);
    close(stop);
}

constexpr int kBatch = 10000;
// Flow control of both producers: endpoint 0's ring is bounded (the module
// drops what does not fit, it never blocks a sender), so the producer keeps
// at most kWindow messages in flight, waiting for the consumer every kChunk
// messages. The baseline's unbounded queue gets the same window, so both
// carry the same load.
constexpr int kWindow = 1024;  // half of endpoint 0's ring
constexpr int kChunk = 256;

void wait_received(uint64_t target)
{
    if (g_received.load(std::memory_order_seq_cst) >= target)
        return;
    __atomic_store_n(&g_wait_for, target, __ATOMIC_SEQ_CST);
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait(g, [&] { return g_received.load(std::memory_order_seq_cst) >= target; });
}

// Before message `sent` (counted over the whole run): room in the window?
inline void wait_window(uint64_t sent)
{
    if (sent % kChunk == 0 && sent >= (uint64_t)kWindow)
        wait_received(sent - kWindow + kChunk);
}

void BM_Throughput_Md(benchmark::State &state)
{
    g_received = 0;
    MainThread main0(count_cb);
    as_service([&] {
        uint64_t sent = 0;
        uint64_t dropped = 0;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i, ++sent) {
                wait_window(sent);
                if (md_send_ctrl_msg_to_service(1, 0, CTRL_DEINIT_DONE) != 0)
                    ++dropped;
            }
            wait_received(sent - dropped);
        }
        if (dropped)
            state.SkipWithError("messages were dropped inside the window");
    });
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The baseline: the same hand-off built by hand, a mutex-guarded vector
// swapped out whole by the consumer, an eventfd written when it was empty.
// The producer takes the lock once per element; the consumer reads every
// element it swapped out (a baseline that never touched them would save
// itself the cache misses that any real consumer pays).
struct Item {
    uint32_t src, type, value;
    void *payload;
};

void BM_Throughput_MutexQueueEventfd(benchmark::State &state)
{
    std::mutex qmu;
    std::vector<Item> queue;
    queue.reserve(kBatch);
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stop{false};
    g_received = 0;
    std::thread consumer([&] {
        rt_bench::pin(kMainCpu);
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
        std::vector<Item> batch;
        batch.reserve(kBatch);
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
            // Every element is read, as a listener reads its message, and
            // handed on: the same do-nothing listener as the module's.
            for (const Item &it : batch) {
                uint64_t seen = it.src ^ it.type ^ it.value ^ (uintptr_t)it.payload;
                benchmark::DoNotOptimize(seen);
                count_cb(nullptr);
            }
            batch.clear();
        }
        close(ep);
    });
    std::thread producer([&] {
        rt_bench::pin(kServiceCpu);
        uint64_t sent = 0;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i, ++sent) {
                wait_window(sent);
                bool was_empty;
                {
                    std::lock_guard<std::mutex> g(qmu);
                    was_empty = queue.empty();
                    queue.push_back(Item{1, 1, 4, nullptr});
                }
                if (was_empty) {
                    uint64_t one = 1;
                    ssize_t w = write(efd, &one, sizeof one);
                    (void)w;
                }
            }
            wait_received(sent);
        }
    });
    producer.join();
    stop = true;
    uint64_t one = 1;
    ssize_t w = write(efd, &one, sizeof one);
    (void)w;
    consumer.join();
    close(efd);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_RoundTrip_EventfdPingPong)->UseRealTime();
BENCHMARK(BM_RoundTrip_Md)->UseRealTime();
BENCHMARK(BM_Throughput_MutexQueueEventfd)->UseRealTime();
BENCHMARK(BM_Throughput_Md)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return rt_bench::run_main(argc, argv, 9); }
