/* Links between the runtime's own modules (internal to libwcplat). */
#ifndef PLATFORM_RUNTIME_INTERNAL_H
#define PLATFORM_RUNTIME_INTERNAL_H

#include <stdint.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/evloop.h"
#include "platform/md.h"

#ifdef __cplusplus
extern "C" {
#endif

/* svc.cc: the service side of the control protocol. */
void svc_loop_ready(int id);                     /* evloopRunPrepare(id), ids 1..5 */
void svc_handle_message(int id, md_message *m);  /* after the endpoint's listeners */
void svc_before_broadcast(uint32_t code);        /* md_send_ctrl_msg_to_all_service */
void svc_thread_end(int id, uint64_t token);     /* the ending thread's generation */

/* evloop.cc: a watch of the runtime's own, like evloopFdAdd but invisible
 * to evloopFdDel/evloopFdMod: only the thread end of the registering thread
 * removes it. While that thread runs the loop, its callback runs without
 * the registration guard (evloop.cc, dispatch_one). */
int evloop_own_fd_add(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg);

/* md.cc */
void md_thread_end(int id, uint64_t token);

#ifdef __cplusplus
}

/* System calls of the hot paths (the loop's wait, the wake-up write), made
 * directly: libc's wrappers of these are cancellation points and pay for
 * that bookkeeping on every call, and nothing in the process uses
 * pthread_cancel. They leave errno alone. */
#if defined(__x86_64__)
static inline long rt_syscall4(long nr, long a, long b, long c, long d)
{
    long ret;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return ret;
}
#endif

/* write(2) of one counter increment to an eventfd. The result is not
 * needed: EAGAIN means the counter is non-zero already, so a wake-up is
 * pending anyway. */
static inline void rt_eventfd_add1(int fd)
{
    uint64_t one = 1;
#if defined(__x86_64__)
    (void)rt_syscall4(SYS_write, fd, (long)&one, sizeof one, 0);
#else
    int saved = errno;
    (void)syscall(SYS_write, fd, &one, sizeof one);
    errno = saved;
#endif
}

/* epoll_wait(2) without a timeout: the number of events, or -errno. Not a
 * cancellation point. (Where there is no epoll_wait system call,
 * epoll_pwait without a signal mask is the same call.) */
static inline int rt_epoll_wait(int epfd, epoll_event *evs, int max)
{
#if defined(__x86_64__)
    return (int)rt_syscall4(SYS_epoll_wait, epfd, (long)evs, max, -1);
#else
    int saved = errno;
    long r = syscall(SYS_epoll_pwait, epfd, evs, max, -1, (void *)0, 8);
    r = r < 0 ? -(long)errno : r;
    errno = saved;
    return (int)r;
#endif
}
#endif

#endif
