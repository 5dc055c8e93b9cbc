// Radio table operations, and driver payloads through the link, each beside
// a baseline measured in the same run:
//  - table operations beside a bare scan of ten slots for an index;
//  - wlanif_send_service_nl_to_driver to a draining driver beside a bare
//    non-blocking sendmsg of the same frames on a seqpacket pair.
// Log levels are off (WCR_DBG_LEVELS=0): a disabled line costs a compare.
#include <benchmark/benchmark.h>

#include <linux/netlink.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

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

std::atomic<bool> drain_stop;

void drain(int fd)
{
    static uint8_t buf[70000];
    while (!drain_stop.load(std::memory_order_relaxed))
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return;
}

constexpr size_t PAYLOAD = 64;

void *make_payload()
{
    auto *p = static_cast<uint8_t *>(md_payload_alloc(PAYLOAD));
    memset(p, 0, PAYLOAD);
    nlmsghdr h = {};
    h.nlmsg_len = PAYLOAD;
    h.nlmsg_type = 0x20;
    memcpy(p, &h, sizeof h);
    return p;
}

void BM_Baseline_BareSendmsg(benchmark::State &st)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    int sz = 4 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    drain_stop = false;
    std::thread t(drain, sv[1]);
    void *p = make_payload();
    uint8_t head[24] = {};
    uint32_t total = sizeof head + PAYLOAD;
    memcpy(head, &total, 4);
    int64_t dropped = 0;
    for (auto _ : st) {
        iovec iov[2] = {{head, sizeof head}, {p, PAYLOAD}};
        msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        if (sendmsg(sv[0], &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            dropped++;
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["dropped"] = (double)dropped;
    drain_stop = true;
    shutdown(sv[0], SHUT_RDWR);
    t.join();
    close(sv[0]);
    close(sv[1]);
    md_payload_free(p);
}
BENCHMARK(BM_Baseline_BareSendmsg)->UseRealTime();

void BM_LinkSendPayload(benchmark::State &st)
{
    setup_table();
    static int drv = -1, conn = -1;
    if (drv < 0) {
        std::string name = "wlcoord-drv/b" + std::to_string(getpid() % 100000000);
        drv = socket(AF_UNIX, SOCK_SEQPACKET, 0);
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
        conn = accept(drv, nullptr, nullptr);
        int sz = 4 << 20;
        setsockopt(conn, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    }
    drain_stop = false;
    std::thread t(drain, conn);
    void *p = make_payload();
    int64_t dropped = 0;
    for (auto _ : st)
        if (wlanif_send_service_nl_to_driver(1, 7, p) != 0)
            dropped++;
    st.SetItemsProcessed(st.iterations());
    st.counters["dropped"] = (double)dropped;
    drain_stop = true;
    // Wake the drain thread with one last frame.
    wlanif_send_service_nl_to_driver(1, 7, p);
    t.join();
    md_payload_free(p);
}
BENCHMARK(BM_LinkSendPayload)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
