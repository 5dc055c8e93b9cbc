/* SPDX-License-Identifier: MIT */
/* Baseline process of the whole-process figures: the daemon's shape with
 * nothing in it, in plain C (libc and the loader, as the daemon maps them).
 * Nine threads, as many as the daemon runs when idle: main, five with the
 * default stack (the services), and three with small guarded stacks of the
 * daemon's sizes (the signal hand-off, 64 KiB, and the shell's two
 * accepting threads, TCP and Unix socket, 256 KiB each). Each blocks in epoll_wait on an epoll set of its own.
 * It writes "ready" to standard output once every thread is about to
 * block, and ends on SIGTERM by the default action. */
#include <pthread.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <unistd.h>

enum { SERVICE_THREADS = 5 };

static pthread_barrier_t started;

static void block_forever(void)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    for (;;)
        epoll_wait(ep, &ev, 1, -1);
}

static void *thread_main(void *arg)
{
    (void)arg;
    pthread_barrier_wait(&started);
    block_forever();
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
    pthread_barrier_wait(&started);
    if (write(1, ready, sizeof ready - 1) < 0)
        return 1;
    block_forever();
    return 0;
}
