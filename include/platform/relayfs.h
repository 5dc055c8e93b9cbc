/* SPDX-License-Identifier: MIT */
/* Relay-file poller: polling of the relay files of ids 0..5.
 *
 * Switching on or off is harmless when repeated; other ids give -1.
 * add_relayfs_to_poll fails on request through WCR_FAIL (platform/fail.h).
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_RELAYFS_H
#define PLATFORM_RELAYFS_H

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start and stop polling the relay files of `id`. 0 = success. */
LIBS_API int add_relayfs_to_poll(int id);
LIBS_API int del_relayfs_frm_poll(int id);
/* 1 when the relay files of `id` (0..5) are polled. */
LIBS_API int relayfs_polled(int id);

#ifdef __cplusplus
}
#endif

#endif
