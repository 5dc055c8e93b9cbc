/* SPDX-License-Identifier: MIT */
/* Fault injection for tests: failures on request through the WCR_FAIL
 * setting, a comma-separated list of `name`, `name:id` or `kind#N`, read
 * once at the first check and kept for the life of the process (see
 * docs/platform.md).
 * Only in builds configured with WLCOORD_FAULTS=ON (the test builds); in
 * the others (the packages) plat_fail always answers 0.
 *
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_FAIL_H
#define PLATFORM_FAIL_H

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when WCR_FAIL names `what` ("db_mgr_init", or
 * "wlanif_service_init:3" for one id); the failure is logged. */
LIBS_API int plat_fail(const char *what, int id);

/* Counts a call of `kind` ("timer"); non-zero, once, for the call that a
 * `kind#N` entry numbers N (the first call is 1, counted over all
 * threads); the failure is logged. */
LIBS_API int plat_fail_nth(const char *kind);

#ifdef __cplusplus
}
#endif

#endif
