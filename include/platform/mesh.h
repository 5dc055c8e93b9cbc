/* SPDX-License-Identifier: MIT */
/* Mesh interface of the P-MLO thread.
 *
 * The interface is brought up by the calling service and goes down when
 * that thread ends; no mesh peers exist on this platform. mesh_iface_init
 * fails on request through WCR_FAIL (platform/fail.h).
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_MESH_H
#define PLATFORM_MESH_H

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the calling service's mesh interface up. 0 = success. */
LIBS_API int mesh_iface_init(void);
/* 1 when the mesh interface is up. */
LIBS_API int mesh_iface_up(void);

#ifdef __cplusplus
}
#endif

#endif
