/* SPDX-License-Identifier: MIT */
/* The daemon on ubus, OpenWrt's message bus (internal to libwcplat; the
 * interface is in docs/ubus.md).
 *
 * One connection, on loop 0 (the main thread's): the bus socket is watched
 * there and every libubus call is made there, never on another thread.
 * cshInit makes it (the daemon starts the shell on its main thread). It
 * offers the object "wlcoord", whose methods run the shell's own commands,
 * and sends the events "wlcoord.service" and "wlcoord.driver". When ubusd
 * goes away the connection is made again (after 100 ms, doubling up to 1 s,
 * the pace of libubus's own auto-connect; up to 30 s while no bus has been
 * seen since the start) and the object is added again; one line says it
 * was lost, one that it is back. WCR_UBUS_SOCKET names the bus socket:
 * unset or empty, libubus's default; "off", no connection.
 *
 * A build without libubus (WLCOORD_WITH_UBUS=OFF) has these calls too, and
 * they do nothing (plat_ubus_call fails).
 */
#ifndef PLATFORM_UBUS_UBUS_H
#define PLATFORM_UBUS_UBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported for the platform tests, not part of the platform interface. */
#define UBUS_API __attribute__((visibility("default")))

/* Connects and adds the object, or arms the retry. On the main thread,
 * before its loop runs; a second call does nothing. */
UBUS_API void plat_ubus_start(void);

/* 1 while connected with the object added. Main thread. */
UBUS_API int plat_ubus_connected(void);

/* Calls `method` of the bus object `object` with the JSON object
 * `args_json` (null: no arguments) without waiting, for the platform's
 * other modules (a watchdog feed: procd's "service watchdog"). Once the
 * answer is in, `done` (may be null) runs on loop 0 with its UBUS_STATUS_*
 * number and the reply as JSON text (null when there was none); a call
 * still open when the connection is lost ends with UBUS_STATUS_TIMEOUT.
 * Main thread only. Returns 0 once sent; -1 when not connected, not on the
 * main thread, `args_json` is not a JSON object, the object is not on the
 * bus or too many calls are open (done is not called then). */
typedef void (*plat_ubus_done)(void *arg, int status, const char *reply_json);
UBUS_API int plat_ubus_call(const char *object, const char *method, const char *args_json,
                            plat_ubus_done done, void *arg);

/* procd's watchdog of the daemon's instance (docs/ubus.md): with
 * WCR_PROCD_INSTANCE=SERVICE/INSTANCE, "service watchdog" is called for that
 * instance every half of the time-out procd answers with, and not while a
 * loop does not answer (plat_liveness_ok). Started by plat_notify_start,
 * on loop 0; a second call does nothing. A build without libubus says that
 * it cannot feed it. */
void plat_ubus_watchdog_start(void);
/* Every loop answers again: a feed now, when the feeds are on. Loop 0. */
void plat_ubus_watchdog_feed(void);

/* State changes for the events, told from where the platform learns them,
 * on whatever thread that is. They are queued (bounded: a full queue drops
 * and counts what it drops) and sent from loop 0: the caller never waits
 * for the bus. Dropped while there is no connection. */
void plat_ubus_thread_began(int id);          /* gen.cc: a thread took service id 1..5 */
void plat_ubus_loop_ready(int id);            /* svc.cc: its set-up completed */
void plat_ubus_reinit_failed(int id, int rc); /* svc.cc */
void plat_ubus_init_done(uint16_t before, uint16_t after); /* notify.cc: init_done changed */

#ifdef __cplusplus
}
#endif

#endif
