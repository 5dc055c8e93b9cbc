/* SPDX-License-Identifier: MIT */
/* What services need of the radio table: the valid wiphys, in table order,
 * copied under the radio read lock (wlanif_radio_rdlock), so that a service
 * never holds the lock while it works on them.
 *
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_RADIO_VIEW_H
#define PLATFORM_RADIO_VIEW_H

#include <stdint.h>

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLAT_RADIO_MAX 10
typedef struct plat_radio {
    int32_t index;      /* driver's wiphy index */
    int32_t if_count;   /* interfaces on it */
} plat_radio;
typedef struct plat_radio_view {
    uint32_t count;
    plat_radio radio[PLAT_RADIO_MAX];
} plat_radio_view;

/* Fills `v` with the valid wiphys of the radio table. */
LIBS_API void plat_radio_snapshot(plat_radio_view *v);

#ifdef __cplusplus
}
#endif

#endif
