/* SPDX-License-Identifier: MIT */
/* Built-in ERP body, run on the ERP thread when no ERP plug-in is enabled.
 *
 * It registers the service's control handlers and, unless the period
 * setting is 0 (platform/period.h), a periodic timer that plans each radio
 * and sends a service report (platform/report.h). erp_main_init fails on
 * request through WCR_FAIL (platform/fail.h).
 *
 * Thread safety: may be called from any thread; only a service thread's
 * call sets anything up.
 */
#ifndef PLATFORM_ERP_H
#define PLATFORM_ERP_H

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up the built-in ERP body on the calling thread's loop; a thread that
 * is not a service thread is refused. 0 = success. */
LIBS_API int erp_main_init(void);

#ifdef __cplusplus
}
#endif

#endif
