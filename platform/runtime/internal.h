/* SPDX-License-Identifier: MIT */
/* Links between the runtime's own modules (internal to libwcplat). */
#ifndef PLATFORM_RUNTIME_INTERNAL_H
#define PLATFORM_RUNTIME_INTERNAL_H

#include <stdint.h>

#include "platform/evloop.h"
#include "platform/md.h"

#ifdef __cplusplus
extern "C" {
#endif

/* svc.cc: the service side of the control protocol. */
void svc_loop_ready(int id);                    /* evloopRunPrepare(id), ids 1..5 */
void svc_handle_message(int id, md_message *m); /* after the endpoint's listeners */
void svc_before_broadcast(uint32_t code);       /* md_send_ctrl_msg_to_all_service */
void svc_thread_end(int id, uint64_t token);    /* the ending thread's generation */
void svc_heartbeat(int id, uint32_t seq);       /* the main thread's heartbeat reached id */

/* evloop.cc: a watch of the runtime's own, like evloopFdAdd but invisible
 * to evloopFdDel/evloopFdMod: only the thread end of the registering thread
 * removes it. */
int evloop_own_fd_add(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg);

/* evloop.cc: a one-shot timer like evloopTimerAdd's, but owned by the
 * thread that runs loop `id` (the caller's when none does): one armed from
 * a passing thread must not go with that thread's end. */
int evloop_runner_timer_add(int id, uint32_t delay_ms, evloop_timer_cb cb, void *arg);

/* crash.cc: the calling thread gets its signal stack (once the report is
 * installed) and, with a non-null `role`, that name in a crash report
 * instead of its service ("shell"). */
void crash_thread_start(const char *role);

/* md.cc */
void md_thread_end(int id, uint64_t token);
/* Queues heartbeat `seq` to endpoint id (1..5), silently; 0, or -1 when
 * the endpoint takes nothing (no thread) or its queue is full. */
int md_send_heartbeat(int id, uint32_t seq);
/* Generation token of the thread that owns endpoint id, 0 none. */
uint64_t md_endpoint_owner(int id);

/* notify.cc: plat_watchdog_usec, the malformed values logged only with
 * `say`. */
int notify_watchdog_usec(uint64_t *usec, bool say);
/* Every loop answers again after one did not: the watchdogs are fed now
 * (on loop 0, from the heartbeat). */
void notify_loops_answer(void);

/* liveness.cc: service id's loop handled heartbeat `seq` (its own thread). */
void liveness_answer(int id, uint32_t seq);

#ifdef __cplusplus
}
#endif

#endif
