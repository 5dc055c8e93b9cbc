/* SPDX-License-Identifier: MIT */
/* Liveness of the event loops: a heartbeat from the main thread.
 *
 * Every WCR_LIVENESS_MS / 2 a timer on the main loop sends a heartbeat
 * through the message module to each service endpoint whose thread exists
 * (one at a time: none while the last is unanswered); the service side of
 * the control protocol answers it when its loop takes it. The timer's own
 * turn is the main loop's answer. A loop that has not answered for
 * WCR_LIVENESS_MS is stuck: it is named once at level 0 ("liveness:
 * service %u (%s) has not answered for %u ms"), again when it answers
 * ("... answers again after %u ms"), and the service manager's status is
 * told (plat_notify_update). While any loop is stuck, plat_liveness_ok()
 * says no: the systemd watchdog ping is held back, and any other watchdog
 * the daemon feeds must be too.
 *
 * WCR_LIVENESS_MS: decimal milliseconds, 0 switches it off, at least 100;
 * default 10000, or half of WATCHDOG_USEC when the service manager asks
 * for a watchdog (plat_watchdog_usec). When idle the heartbeat costs one
 * wake-up of the main loop and one of each service loop per beat, nothing
 * else.
 *
 * Thread safety: plat_liveness_start on the main thread, once; the queries
 * from any thread. */
#ifndef PLATFORM_LIVENESS_H
#define PLATFORM_LIVENESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIVENESS_API __attribute__((visibility("default")))

/* Starts the heartbeat on loop `loop` (the main loop) from its own thread.
 * `names` are the services' names by id 0..5, for the log lines (kept;
 * null entries print as "?"). Returns 0 (also when switched off), -1 when
 * no timer could be set (logged). */
LIVENESS_API int plat_liveness_start(int loop, const char *const names[6]);

/* The period in milliseconds, 0 when off or not started. */
LIVENESS_API uint32_t plat_liveness_period_ms(void);

/* 0 while loop `id` (0 the main loop, 1..5 a service) answers; else how
 * long it had not answered when it was found stuck, in ms. A main loop
 * found late here is named as a service loop is (once per episode). */
LIVENESS_API uint32_t plat_liveness_stuck_ms(int id);

/* Non-zero when a watchdog may be fed now: the heartbeat is off, or every
 * loop answers (the main loop included). The one question a feeder asks:
 * the systemd watchdog asks it before each ping; a procd watchdog fed over
 * ubus must ask it too. */
LIVENESS_API int plat_liveness_ok(void);

#ifdef __cplusplus
}
#endif

#endif
