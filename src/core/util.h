/* SPDX-License-Identifier: MIT */
/* Small helpers shared by the daemon's Parts. */
#ifndef WC_CORE_UTIL_H
#define WC_CORE_UTIL_H

#include <stddef.h>

#include "platform/dbg.h"
#include "wlcoord/state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bounded copy: copies at most size - 1 bytes of src, always terminates
 * dst when size > 0, and returns strlen(src) (the C library here has no
 * strlcpy). */
size_t wc_strlcpy(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif

/* Every log line of the daemon names the one module handle in wcs. */
#define WC_LOG(id, level, ...) Dbgf(wcs.dbg, (id), (level), __VA_ARGS__)

#endif
