/* SPDX-License-Identifier: MIT */
/* Log lines that outside input causes (internal to libwcplat).
 *
 * A line that someone outside the daemon's control can make it write at
 * will (a refused peer of the shell, a malformed frame from the driver, a
 * bad request) must not let them flood the log: an access point keeps its
 * log in a small ring, and a flood pushes the operator's own lines out.
 * DbgfLimited writes such a line as Dbgf does, but its call site is limited
 * on every sink, the file and standard error too: the first lines of an
 * interval (WCR_DBG_RATELIMIT, default 10 per 5 s) pass, the rest are
 * counted, and the count is told as "dbg: N similar lines suppressed" at
 * the end of the interval (and at exit). Every other line stays complete
 * on the file and standard error.
 *
 * Mark a line at the place that reacts to the input, one call site per
 * kind of fault, with a constant format (the format's address names the
 * site); a line the operator asked for, or a failure of the daemon's own,
 * stays a Dbgf.
 */
#ifndef PLATFORM_RUNTIME_DBG_LIMITED_H
#define PLATFORM_RUNTIME_DBG_LIMITED_H

#include "platform/dbg.h"

#ifdef __cplusplus
extern "C" {
#endif

void dbg_limited(dbg_module *h, int id, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* The level test is made inline, as for Dbgf. */
#define DbgfLimited(h, id, level, ...)                                                             \
    do {                                                                                           \
        if (dbg_enabled((unsigned)(id), (level)))                                                  \
            dbg_limited((h), (int)(id), (level), __VA_ARGS__);                                     \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
