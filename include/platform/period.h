/* SPDX-License-Identifier: MIT */
/* Period of the plug-ins' and the built-in ERP body's periodic work.
 *
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_PERIOD_H
#define PLATFORM_PERIOD_H

#include <stdint.h>

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From WCR_PLUGIN_PERIOD_MS, in milliseconds (default 1000; 0 = no periodic
 * work at all; a malformed value is logged and the default used). */
LIBS_API uint32_t plat_period_ms(void);

#ifdef __cplusplus
}
#endif

#endif
