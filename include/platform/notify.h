/* SPDX-License-Identifier: MIT */
/* Reports to the service manager (systemd's notify protocol, without
 * libsystemd): one datagram of "KEY=value" lines to the AF_UNIX socket
 * named by NOTIFY_SOCKET (a path, or "@name" for the abstract namespace).
 * Without NOTIFY_SOCKET nothing is sent.
 *
 * READY=1 is sent once, as soon as the daemon has armed the reports with
 * plat_notify_start() (once its services' threads are created) and the
 * operator's shell serves; it does not wait for the driver or for the
 * services' set-up. With it and after it, "STATUS=<health>" tells what the
 * daemon's health function says, each time that text changes. WATCHDOG=1
 * is sent from the loop given to plat_notify_start() every half
 * WATCHDOG_USEC (not more often than every 100 ms), so a hung loop stops
 * it. A report the manager cannot take is dropped: the first of a run of
 * drops is logged at level 0, the rest are counted (a level-0 line at most
 * once a minute while it lasts) and their number is told when the manager
 * takes a report again.
 *
 * Every function may be called from any thread and never blocks. */
#ifndef PLATFORM_NOTIFY_H
#define PLATFORM_NOTIFY_H

#include <stddef.h>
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

/* The daemon's account of its health: the text of its STATUS= line (no
 * "STATUS=" prefix, no line feed), written into `buf` of `len` bytes and
 * terminated. Called with the reports' lock held, on whichever thread asks
 * for a report: it must not block nor call the functions of this header. */
#define PLAT_NOTIFY_STATUS_MAX 1024
typedef void (*plat_notify_health_fn)(char *buf, size_t len);

/* Arms the reports with the health function and reports at once: READY=1
 * with STATUS=<health> when the shell serves (else at the first report
 * once it does). Starts the watchdog pings on loop `loop` when
 * plat_watchdog_usec() says so. Once, from the thread of loop `loop`.
 * Returns 0, -1 (no watchdog timer). */
NOTIFY_API int plat_notify_start(int loop, plat_notify_health_fn health);

/* Something the health depends on may have changed: once armed, sends
 * READY=1 if it is due, else STATUS=<health> when its text differs from
 * the last one sent (or another STATUS= line was sent since). Any thread. */
NOTIFY_API void plat_notify_update(void);

/* Sends STOPPING=1 with "STATUS=stopping all services"; no health report
 * follows. Returns as plat_notify. */
NOTIFY_API int plat_notify_stopping(void);

/* init_done went from `before` to `after` (called by the bit helpers of
 * wlcoord/service.h, from any thread): a report when it changed. Reports
 * are made one thread at a time from the state as it is when each runs, so
 * they keep the order of the states even when two threads' changes cross. */
NOTIFY_API void plat_notify_init_done(uint16_t before, uint16_t after);

#ifdef __cplusplus
}
#endif

#endif
