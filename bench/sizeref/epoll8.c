/* SPDX-License-Identifier: MIT */
/* Size reference for the daemon's footprint: the smallest C program of the
 * same shape (eight threads, each waiting in an epoll loop on an eventfd,
 * woken and ended by the main thread). Built with the same compiler and
 * flags as the daemon, its stripped size is the floor that a stripped
 * wlcoord + libwcplat.so is compared with (docs/cross-build.md). */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#define NTHREADS 8

static int stop_fd[NTHREADS];

static void *loop(void *arg)
{
    int id = (int)(intptr_t)arg;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = stop_fd[id]};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd[id], &ev) != 0) {
        perror("epoll");
        return (void *)1;
    }
    for (;;) {
        int n = epoll_wait(ep, &ev, 1, -1);
        if (n == 1)
            break;
        if (n < 0)
            perror("epoll_wait");
    }
    close(ep);
    return NULL;
}

int main(void)
{
    pthread_t t[NTHREADS];
    for (int i = 0; i < NTHREADS; i++) {
        stop_fd[i] = eventfd(0, EFD_CLOEXEC);
        if (stop_fd[i] < 0 || pthread_create(&t[i], NULL, loop, (void *)(intptr_t)i) != 0) {
            perror("start");
            return 1;
        }
    }
    int rc = 0;
    for (int i = 0; i < NTHREADS; i++) {
        uint64_t one = 1;
        void *r;
        if (write(stop_fd[i], &one, sizeof one) != sizeof one || pthread_join(t[i], &r) != 0 || r)
            rc = 1;
        close(stop_fd[i]);
    }
    printf("%d threads ended\n", NTHREADS);
    return rc;
}
