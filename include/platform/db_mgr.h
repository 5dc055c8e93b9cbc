/* SPDX-License-Identifier: MIT */
/* Database manager: the main connection and one per service.
 *
 * No engine stands behind it on this platform; it keeps honest state and
 * logs each change. A service's connection belongs to the thread that
 * opened it and closes when that thread ends. db_mgr_init and
 * db_mgr_service_init fail on request through WCR_FAIL (platform/fail.h).
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_DB_MGR_H
#define PLATFORM_DB_MGR_H

#include <stdint.h>

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the main connection. 0 = success. */
LIBS_API int db_mgr_init(void);
/* Opens service `id`'s connection (ids 1..5; others give -1). 0 = success. */
LIBS_API int db_mgr_service_init(uint32_t id);
/* Closes every open connection; any number of times. 0 = success. */
LIBS_API int db_mgr_deinit(void);
/* 1 when connection `id` is open: 0 is the main one, 1..5 a service's. */
LIBS_API int db_mgr_connected(int id);

#ifdef __cplusplus
}
#endif

#endif
