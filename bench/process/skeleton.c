/* SPDX-License-Identifier: MIT */
/* Baseline process of the whole-process figures: the daemon's shape with
 * nothing in it, in plain C (libc and the loader, as the daemon maps them).
 * Nine threads, as many as the daemon runs when idle: main, five with the
 * default stack (the services), and three with small guarded stacks of the
 * daemon's sizes (the signal hand-off, 64 KiB, and the shell's two
 * accepting threads, TCP and Unix socket, 256 KiB each). Each blocks in
 * epoll_wait on an epoll set of its own. It writes "ready" to standard
 * output once every thread is about to block, and ends on SIGTERM by the
 * default action.
 *
 * Built with SKELETON_GENL (procbench_skeleton_genl), it is the fair C
 * daemon of a real access point: it also links libnl-genl and holds a
 * generic-netlink socket, connected, the nl80211 family and its "config"
 * multicast group resolved and joined, in the main thread's epoll set, as
 * the daemon's nl80211 link does with its event socket. */
#include <pthread.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

#ifdef SKELETON_GENL
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#endif

enum { SERVICE_THREADS = 5 };

static pthread_barrier_t started;

static void block_forever(int fd)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN};
    if (fd >= 0)
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    for (;;)
        epoll_wait(ep, &ev, 1, -1);
}

#ifdef SKELETON_GENL
/* The socket's descriptor, or -1 with a line on standard error. */
static int genl_socket(void)
{
    struct nl_sock *s = nl_socket_alloc();
    if (!s || genl_connect(s) < 0 || genl_ctrl_resolve(s, "nl80211") < 0) {
        fprintf(stderr, "skeleton: no nl80211 generic-netlink family\n");
        return -1;
    }
    int grp = genl_ctrl_resolve_grp(s, "nl80211", "config");
    if (grp < 0 || nl_socket_add_membership(s, grp) < 0) {
        fprintf(stderr, "skeleton: cannot join nl80211's config group\n");
        return -1;
    }
    return nl_socket_get_fd(s);
}
#endif

static void *thread_main(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&started);
    block_forever(-1);
    return NULL;
}

/* Starts one thread; `stack` 0 keeps the default stack. */
static int start(size_t stack)
{
    pthread_attr_t attr;
    pthread_t t;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack) {
        pthread_attr_setstacksize(&attr, stack);
        pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    }
    int rc = pthread_create(&t, &attr, thread_main, NULL);
    pthread_attr_destroy(&attr);
    return rc;
}

int main(void)
{
    static const char ready[] = "ready\n";
    pthread_barrier_init(&started, NULL, SERVICE_THREADS + 4);
    for (int i = 0; i < SERVICE_THREADS; i++)
        if (start(0) != 0)
            return 1;
    if (start(64u << 10) != 0 || start(256u << 10) != 0 || start(256u << 10) != 0)
        return 1;
#ifdef SKELETON_GENL
    int fd = genl_socket();
    if (fd < 0)
        return 1;
#else
    int fd = -1;
#endif
    pthread_barrier_wait(&started);
    if (write(1, ready, sizeof ready - 1) < 0)
        return 1;
    block_forever(fd);
    return 0;
}
