// SPDX-License-Identifier: MIT
// Radio table operations, and driver payloads through the link, each beside
// a baseline measured in the same run:
//  - table operations beside a bare scan of ten slots for an index;
//  - wlanif_send_service_nl_to_driver to a draining driver beside a bare
//    blocking sendmsg of the same frames on a seqpacket pair.
// Log levels are off (WCR_DBG_LEVELS=0): a disabled line costs a compare.
// The sending thread runs on the first CPU the process may use, the reader
// on the second (choose them with taskset).
#include <benchmark/benchmark.h>

#include <linux/netlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "bench_main.h"
#include "support/clock.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "platform/wlanif.h"
#include "wlcoord/state.h"

namespace {

void setup_table()
{
    static bool done;
    if (done)
        return;
    done = true;
    setenv("WCR_DBG_LEVELS", "0", 1);
    static const dbg_options opt = {"WC", "WCR_DBG_LEVELS"};
    dbgInit1(0, &opt);
    wcs.dbg = dbgModuleFind(0, "wc_main");
    for (int i = 0; i < WC_MAX_WIPHY; i++) {
        std::string n = "phy" + std::to_string(i);
        wc_add_to_wiphy_list(n.c_str(), (int32_t)n.size(), i);
    }
}

void BM_Baseline_ScanTenSlots(benchmark::State &st)
{
    setup_table();
    int32_t want = 9;
    for (auto _ : st) {
        benchmark::DoNotOptimize(want);
        wc_wiphy_entry *hit = nullptr;
        for (auto &w : wcs.wiphy)
            if (w.index == want) {
                hit = &w;
                break;
            }
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_Baseline_ScanTenSlots);

void BM_GetWiphyFromIndex_LastSlot(benchmark::State &st)
{
    setup_table();
    for (auto _ : st)
        benchmark::DoNotOptimize(wc_get_wiphy_from_index(9));
}
BENCHMARK(BM_GetWiphyFromIndex_LastSlot);

void BM_AddWiphy_DuplicateLastSlot(benchmark::State &st)
{
    setup_table();
    for (auto _ : st)
        benchmark::DoNotOptimize(wc_add_to_wiphy_list("phy9", 4, 9));
}
BENCHMARK(BM_AddWiphy_DuplicateLastSlot);

void BM_DelThenReAddWiphy(benchmark::State &st)
{
    setup_table();
    for (auto _ : st) {
        wc_del_from_wiphy_list("phy9", 4);
        benchmark::DoNotOptimize(wc_add_to_wiphy_list("phy9", 4, 9));
    }
    st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_DelThenReAddWiphy);

void BM_AddThenDelInterface(benchmark::State &st)
{
    setup_table();
    wc_interface_entry e = {};
    strcpy(e.name, "ath7");
    e.name_len = 4;
    e.valid = 1;
    for (int i = 0; i < 6; i++) {
        wc_interface_entry f = e;
        f.name[3] = (char)('a' + i);
        wc_add_to_interface_list(&f, 9);
    }
    for (auto _ : st) {
        wc_add_to_interface_list(&e, 9);
        wc_del_from_interface_list("ath7", 4, "phy9", 4);
    }
    st.SetItemsProcessed(st.iterations() * 2);
}
BENCHMARK(BM_AddThenDelInterface);

// ---- payloads ----
//
// Payloads of 64 B to 60 KiB to a driver that reads as fast as it can:
// the link (wlanif_send_service_nl_to_driver on loop 0, which also drains
// the link's queue on writability) beside a bare blocking sendmsg of the
// same frames on a seqpacket pair with the same buffer sizes. Both sides
// turn the main thread's loop alike: once after every 8 payloads, and
// while they wait for the reader, so the figure is the send path alone.
// Counted: payloads the reader received (items), and separately the
// payloads the link refused ("dropped"). Each timed run ends when the
// reader has them all. Repetitions run in random interleaving
// (bench_main.h), so neither side always runs first.

constexpr int SNDBUF = 1 << 20;     // the link's send buffer
constexpr int RCVBUF = 4 << 20;     // the driver's receive buffer
constexpr int BATCH = 64;           // payloads per timed iteration
constexpr int TURN_EVERY = 8;       // payloads between two loop turns

std::atomic<bool> drain_stop;
std::atomic<int64_t> drained;
// The count a sender waits for (none: INT64_MAX), and the eventfd the
// reader writes once it has that many.
std::atomic<int64_t> drain_target{INT64_MAX};
int drain_efd = -1;

void drain(int fd)
{
    static uint8_t buf[70000];
    wct::pin_nth(1);
    while (!drain_stop.load(std::memory_order_relaxed)) {
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return;
        if (drained.fetch_add(1) + 1 >= drain_target.load()) {
            uint64_t one = 1;
            if (write(drain_efd, &one, sizeof one) < 0)
                return;
        }
    }
}

void *make_payload(size_t len)
{
    auto *p = static_cast<uint8_t *>(md_payload_alloc(len));
    memset(p, 0, len);
    nlmsghdr h = {};
    h.nlmsg_len = (uint32_t)len;
    h.nlmsg_type = 0x20;
    memcpy(p, &h, sizeof h);
    return p;
}

bool drain_done;
void drain_seen(int fd, uint32_t, void *)
{
    uint64_t n;
    if (read(fd, &n, sizeof n) == (ssize_t)sizeof n)
        drain_done = true;
}

// Loop 0 as the main thread runs it, with the link connected to a driver
// socket of this process (`link_conn`, which the reader reads) and the
// reader's eventfd watched; set up once, before either side runs, so that
// both turn the same loop with the same registrations.
int link_conn = -1;
void setup_loop()
{
    if (link_conn >= 0)
        return;
    setup_table();
    setenv("WCR_DRIVER_LINK", "sim", 1);
    std::string name = "wlcoord-drv/b" + std::to_string(getpid() % 100000000);
    int drv = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    bind(drv, reinterpret_cast<sockaddr *>(&a),
         (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    listen(drv, 1);
    std::string ifn = name.substr(12);
    memcpy(wcs.nl_ifname, ifn.data(), ifn.size());
    evloopRunPrepare(0);
    wlanif_init();
    evloopFdAdd(0, drain_efd, EPOLLIN, drain_seen, nullptr);
    link_conn = accept(drv, nullptr, nullptr);
    int sz = RCVBUF;
    setsockopt(link_conn, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
}

// One turn of loop 0 that returns at once (a due timer), as between two
// messages of the main thread; the link's queue drains in it when the
// socket is writable.
void loop_turn()
{
    evloopTimerAdd(0, 0, 0, [](void *) {}, nullptr);
    evloopOnce(0);
}

// Waits in loop 0's epoll_wait until the reader has `want` payloads. A
// wake-up left from the batch before only costs a turn.
void wait_drained(int64_t want)
{
    drain_target.store(want);
    while (drained.load() < want) {
        drain_done = false;
        while (!drain_done && drained.load() < want)
            evloopOnce(0);
    }
    drain_target.store(INT64_MAX);
}

void BM_Baseline_BareSocket(benchmark::State &st)
{
    size_t len = (size_t)st.range(0);
    setup_loop();
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    int sz = RCVBUF;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    sz = SNDBUF;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    drain_stop = false;
    drained = 0;
    std::thread t(drain, sv[1]);
    void *p = make_payload(len);
    uint8_t head[24] = {};
    uint32_t total = (uint32_t)(sizeof head + len);
    memcpy(head, &total, 4);
    int64_t sent = 0;
    for (auto _ : st) {
        for (int i = 0; i < BATCH; i++) {
            iovec iov[2] = {{head, sizeof head}, {p, len}};
            msghdr mh = {};
            mh.msg_iov = iov;
            mh.msg_iovlen = 2;
            if (sendmsg(sv[0], &mh, MSG_NOSIGNAL) == (ssize_t)total)
                sent++;
            if (i % TURN_EVERY == TURN_EVERY - 1)
                loop_turn();
        }
        wait_drained(sent);
    }
    st.SetItemsProcessed(drained.load());
    st.SetBytesProcessed(drained.load() * (int64_t)len);
    st.counters["dropped"] = 0;
    drain_stop = true;
    shutdown(sv[0], SHUT_RDWR);
    t.join();
    close(sv[0]);
    close(sv[1]);
    md_payload_free(p);
}

void BM_LinkSendPayload(benchmark::State &st)
{
    size_t len = (size_t)st.range(0);
    setup_loop();
    drain_stop = false;
    drained = 0;
    std::thread t(drain, link_conn);
    void *p = make_payload(len);
    int64_t accepted = 0, dropped = 0;
    for (auto _ : st) {
        for (int i = 0; i < BATCH; i++) {
            if (wlanif_send_service_nl_to_driver(1, 7, p) == 0)
                accepted++;
            else
                dropped++;
            if (i % TURN_EVERY == TURN_EVERY - 1)
                loop_turn();
        }
        wait_drained(accepted);
    }
    st.SetItemsProcessed(drained.load());
    st.SetBytesProcessed(drained.load() * (int64_t)len);
    st.counters["dropped"] = (double)dropped;
    drain_stop = true;
    // Wake the drain thread with one last frame.
    wlanif_send_service_nl_to_driver(1, 7, p);
    t.join();
    md_payload_free(p);
}

void payload_sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t n : {64, 1024, 16384, 61440})
        b->Arg(n);
    b->UseRealTime();
}
BENCHMARK(BM_Baseline_BareSocket)->Apply(payload_sizes);
BENCHMARK(BM_LinkSendPayload)->Apply(payload_sizes);

} // namespace

int main(int argc, char **argv)
{
    drain_efd = eventfd(0, EFD_CLOEXEC);
    if (drain_efd < 0) {
        perror("bench_radio: eventfd");
        return 1;
    }
    wct::pin_nth(0);
    wcbench::MedianReporter rep;
    if (wcbench::run_main(argc, argv, 5, &rep) != 0)
        return 1;
    printf("\npayloads delivered to a draining driver, medians (ratio: link / bare socket):\n");
    for (int64_t n : {64, 1024, 16384, 61440}) {
        const std::string arg = "/" + std::to_string(n);
        auto link = rep.median.find("BM_LinkSendPayload" + arg);
        auto bare = rep.median.find("BM_Baseline_BareSocket" + arg);
        if (link == rep.median.end() || bare == rep.median.end())
            continue;
        const double l = link->second.counters["items_per_second"];
        const double b = bare->second.counters["items_per_second"];
        printf("  %6lld B   link %9.0f /s   bare socket %9.0f /s   ratio %.2f   dropped %.0f\n",
               (long long)n, l, b, b > 0 ? l / b : 0.0, link->second.counters["dropped"]);
    }
    return 0;
}
