/* SPDX-License-Identifier: MIT */
/* Event loop of the runtime library: one epoll loop per service id 0..5.
 *
 * A loop is run by one thread at a time (the thread of that service).
 * Registrations (fd watches, timers) may be made on any loop from any thread;
 * they belong to the generation of the thread that made them and are removed
 * when that thread ends, so no callback into an unloaded plug-in can run.
 * Callbacks run on the thread that runs the loop, inside evloopOnce().
 */
#ifndef PLATFORM_EVLOOP_H
#define PLATFORM_EVLOOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVLOOP_API __attribute__((visibility("default")))
#define EVLOOP_MAX_IDS 6

/* Prepares loop `id` for running on the calling thread. For ids 1..5 this is
 * also where the service's set-up counts as complete (see svc.h).
 * Returns 0, -1 for a bad id. */
EVLOOP_API int evloopRunPrepare(int id);

/* Non-zero once loop `id` has been aborted in the current generation. */
EVLOOP_API int evloopIsAbort(int id);

/* One pass: blocks until at least one event is ready on loop `id`, or it is
 * aborted, dispatches what is ready and returns. Returns 0, -1 on error. */
EVLOOP_API int evloopOnce(int id);

/* Aborts loop `id` and wakes it if blocked. Any thread. */
EVLOOP_API int evloopAbort(int id);

/* File descriptor watches. `events` are EPOLLIN/EPOLLOUT/... bits.
 * Returns 0, -1 (errno set) on error. One watch per fd per loop. */
typedef void (*evloop_fd_cb)(int fd, uint32_t events, void *arg);
EVLOOP_API int evloopFdAdd(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg);
EVLOOP_API int evloopFdMod(int id, int fd, uint32_t events);
EVLOOP_API int evloopFdDel(int id, int fd);

/* Timers: first expiry after `delay_ms`, then every `period_ms` (0 = one
 * shot; a one-shot timer is removed once its callback has returned).
 * Millisecond resolution: never early, less than a millisecond late; a
 * periodic timer keeps its schedule, and expiries missed by a late loop make
 * one call. Returns a timer handle > 0, or -1. */
typedef void (*evloop_timer_cb)(void *arg);
EVLOOP_API int evloopTimerAdd(int id, uint32_t delay_ms, uint32_t period_ms,
                              evloop_timer_cb cb, void *arg);
EVLOOP_API int evloopTimerDel(int id, int timer);

#ifdef __cplusplus
}
#endif

#endif
