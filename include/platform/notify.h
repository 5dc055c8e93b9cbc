/* SPDX-License-Identifier: MIT */
/* Reports to the service manager (systemd's notify protocol, without
 * libsystemd): one datagram of "KEY=value" lines to the AF_UNIX socket
 * named by NOTIFY_SOCKET (a path, or "@name" for the abstract namespace).
 * Without NOTIFY_SOCKET nothing is sent.
 *
 * READY=1 is sent once, the first time init_done holds every bit the
 * daemon armed with plat_notify_start(); "STATUS=all services ready" each
 * later time it is full again. WATCHDOG=1 is sent from the loop given to
 * plat_notify_start() every half WATCHDOG_USEC (not more often than every
 * 100 ms), so a hung loop stops it. A report the manager cannot take is
 * dropped: the first of a run of drops is logged at level 0, the rest are
 * counted (a level-0 line at most once a minute while it lasts) and their
 * number is told when the manager takes a report again.
 *
 * Every function may be called from any thread and never blocks. */
#ifndef PLATFORM_NOTIFY_H
#define PLATFORM_NOTIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFY_API __attribute__((visibility("default")))

/* Sends `text` as it is. Returns 0 when sent, 1 when no service manager
 * listens (NOTIFY_SOCKET unset), -1 when it could not be sent (logged). */
NOTIFY_API int plat_notify(const char *text);

/* Sends "STATUS=<text>": a line for the service manager's status display.
 * Returns as plat_notify. */
NOTIFY_API int plat_notify_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* What WATCHDOG_USEC and WATCHDOG_PID ask of the calling process, read as
 * the service manager writes them: WATCHDOG_USEC a time-out in
 * microseconds, decimal digits and nothing else (no sign, no blank), above
 * 0 and below 2^64-1; WATCHDOG_PID, when set, a process id the same way.
 * Returns 1 and the time-out in *usec when this process is to send
 * watchdog pings; 0 when none is asked (no WATCHDOG_USEC, or WATCHDOG_PID
 * names another process); -1 when either is malformed (logged at level 0):
 * no watchdog then. */
NOTIFY_API int plat_watchdog_usec(uint64_t *usec);

/* Arms readiness with the init_done bits that make the daemon ready (bit 0
 * the driver handshake, bit id a service; a service that has ended counts
 * as not expected) and checks them at once; starts the watchdog pings on
 * loop `loop` when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, names
 * this process). Once, from the thread of loop `loop`. Returns 0, -1. */
NOTIFY_API int plat_notify_start(int loop, uint16_t expected);

/* init_done went from `before` to `after` (called by the bit helpers of
 * wlcoord/service.h, from any thread). The reports are made from init_done
 * as it is when this runs, one thread at a time, so they keep the order of
 * the states even when two threads' changes cross. */
NOTIFY_API void plat_notify_init_done(uint16_t before, uint16_t after);

#ifdef __cplusplus
}
#endif

#endif
