/* SPDX-License-Identifier: MIT */
/* What the files of the bus connection share (internal to libwcplat):
 * ubus.cc the connection and the calls, ubus_object.cc the object and its
 * methods, ubus_events.cc the events. Everything here runs on loop 0
 * unless it says otherwise.
 */
#ifndef PLATFORM_UBUS_UBUS_INTERNAL_H
#define PLATFORM_UBUS_UBUS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubus.h>
}

#include "platform/dbg.h"

inline dbg_module *ub_log() { return dbgModuleFind(0, "ubus"); }
#define UB_LOG(level, ...) Dbgf(ub_log(), 0, (level), __VA_ARGS__)

/* ubus.cc */
/* The connection while it is up, else null. */
struct ubus_context *ub_ctx(void);
/* No connection is ever made (WCR_UBUS_SOCKET "off" or not usable). */
bool ub_off(void);
/* Number of the current connection: an answer prepared for an earlier one
 * is not sent on this one. */
uint64_t ub_conn_number(void);
/* Wakes loop 0 to send what another thread prepared (any thread). */
void ub_wake(void);
/* Sends event `type` with the table `data` without waiting for ubusd.
 * Returns 0, -1 when it cannot be sent now (logged by the caller). */
int ub_send_event(const char *type, struct blob_attr *data);

/* ubus_object.cc */
extern struct ubus_object ub_object;
/* Runs the shell's command `line` in its JSON form and puts the fields of
 * the object it prints into `out`. Returns UBUS_STATUS_OK, or an error
 * status with the shell's text (or why) in `why`. */
int ub_run_json(const char *line, struct blob_buf *out, char *why, size_t cap);
/* Sends the answers that the shell's threads have ready. */
void ub_object_answer(void);

/* procd_watchdog.cc: a connection was made (the feed goes at once). */
void ub_watchdog_connected(void);

/* ubus_events.cc */
/* Registers the thread-end hook (main thread, at start). */
void ub_events_start(void);
/* The connection came (1) or went (0): events are taken only while it is
 * up. */
void ub_events_accept(int up);
/* Sends what is queued. */
void ub_events_send(void);

#endif
