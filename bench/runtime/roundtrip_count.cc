// SPDX-License-Identifier: MIT
// Round trips for an instruction count under callgrind (callgrind.sh):
//   roundtrip_count md N        N control-message round trips service ->
//                               endpoint 0 (echo listener) -> service
//   roundtrip_count eventfd N   N eventfd + epoll ping-pongs between two
//                               threads, the baseline
//   roundtrip_count burst N     resident memory (VmRSS) before and after N
//                               messages through each of the endpoints 0..5
//                               (a window of 128 in flight, so nothing drops)
// The script runs each mode twice with different N and divides the
// difference of the counts, so set-up and tear-down cancel out.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/evloop.h"
#include "platform/md.h"

namespace {

void echo_cb(md_event *e)
{
    if (e->msg)
        md_send_ctrl_msg_to_service(0, md_msg_get_src_service(e->msg), CTRL_START);
}

bool g_reply;
void reply_cb(md_event *) { g_reply = true; }

void run_md(long n)
{
    std::atomic<bool> ready{false};
    std::thread main0([&] {
        md_init(0);
        md_listen_table_register(0, MD_EVENT_MESSAGE, 0, echo_cb);
        md_do_listen_init_cb(0);
        evloopRunPrepare(0);
        ready = true;
        ready.notify_all();
        while (!evloopIsAbort(0))
            evloopOnce(0);
    });
    ready.wait(false);
    std::thread svc([&] {
        md_init(1);
        md_listen_table_register(1, MD_EVENT_MESSAGE, 0, reply_cb);
        md_do_listen_init_cb(1);
        evloopRunPrepare(1);
        for (long i = 0; i < n; ++i) {
            g_reply = false;
            md_send_ctrl_msg_to_service(1, 0, CTRL_DEINIT_DONE);
            while (!g_reply)
                evloopOnce(1);
        }
    });
    svc.join();
    evloopAbort(0);
    main0.join();
}

int wait_read(int ep, int fd)
{
    for (;;) {
        epoll_event out[8];
        int n = epoll_wait(ep, out, 8, -1);
        for (int i = 0; i < n; ++i) {
            uint64_t v;
            if (out[i].data.fd == fd && read(fd, &v, sizeof v) == sizeof v)
                return (int)v;
        }
    }
}

void run_eventfd(long n)
{
    int a = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int b = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread peer([&] {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = a;
        epoll_ctl(ep, EPOLL_CTL_ADD, a, &ev);
        for (long i = 0; i < n; ++i) {
            wait_read(ep, a);
            uint64_t one = 1;
            ssize_t w = write(b, &one, sizeof one);
            (void)w;
        }
        close(ep);
    });
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = b;
    epoll_ctl(ep, EPOLL_CTL_ADD, b, &ev);
    for (long i = 0; i < n; ++i) {
        uint64_t one = 1;
        ssize_t w = write(a, &one, sizeof one);
        (void)w;
        wait_read(ep, b);
    }
    peer.join();
    close(ep);
    close(a);
    close(b);
}

long vmrss_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

std::atomic<long> g_counted[1];

// Every endpoint gets N messages, a window of 128 in flight at a time.
void run_burst(long n)
{
    std::atomic<int> ready{0};
    std::thread loops[MD_MAX_IDS];
    for (int id = 0; id < MD_MAX_IDS; ++id)
        loops[id] = std::thread([&, id] {
            md_init(id);
            md_listen_table_register(id, MD_EVENT_MESSAGE, 0, [](md_event *) {
                g_counted[0].fetch_add(1);
                g_counted[0].notify_all();
            });
            md_do_listen_init_cb(id);
            evloopRunPrepare(id);
            ready.fetch_add(1);
            ready.notify_all();
            while (!evloopIsAbort(id))
                evloopOnce(id);
        });
    for (int r; (r = ready.load()) < MD_MAX_IDS;)
        ready.wait(r);
    const long before = vmrss_kb();
    long sent = 0, dropped = 0;
    for (int id = 0; id < MD_MAX_IDS; ++id)
        for (long i = 0; i < n; ++i, ++sent) {
            for (long c; sent - (c = g_counted[0].load()) >= 128;)
                g_counted[0].wait(c);
            if (md_send_msg(id == 0 ? 1 : 0, (uint32_t)id, 7, (uint32_t)i, nullptr) != 0)
                ++dropped;
        }
    for (long c; (c = g_counted[0].load()) < sent - dropped;)
        g_counted[0].wait(c);
    const long after = vmrss_kb();
    printf("VmRSS before %ld KiB, after %ld messages to each endpoint %ld KiB (%+ld KiB), %ld dropped\n",
           before, n, after, after - before, dropped);
    // The loop threads stay in epoll_wait; the process ends with them.
    for (auto &t : loops)
        t.detach();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "md") != 0 && strcmp(argv[1], "eventfd") != 0 &&
                      strcmp(argv[1], "burst") != 0)) {
        fprintf(stderr, "usage: %s md|eventfd|burst COUNT\n", argv[0]);
        return 2;
    }
    long n = strtol(argv[2], nullptr, 10);
    if (strcmp(argv[1], "md") == 0)
        run_md(n);
    else if (strcmp(argv[1], "burst") == 0)
        run_burst(n);
    else
        run_eventfd(n);
    return 0;
}
