// Round trips for an instruction count under callgrind (callgrind.sh):
//   roundtrip_count md N        N control-message round trips service ->
//                               endpoint 0 (echo listener) -> service
//   roundtrip_count eventfd N   N eventfd + epoll ping-pongs between two
//                               threads, the baseline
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "md") != 0 && strcmp(argv[1], "eventfd") != 0)) {
        fprintf(stderr, "usage: %s md|eventfd ROUND_TRIPS\n", argv[0]);
        return 2;
    }
    long n = strtol(argv[2], nullptr, 10);
    if (strcmp(argv[1], "md") == 0)
        run_md(n);
    else
        run_eventfd(n);
    return 0;
}
