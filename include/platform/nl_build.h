/* SPDX-License-Identifier: MIT */
/* Builder of netlink-style driver payloads for md_send_driver_msg.
 *
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_NL_BUILD_H
#define PLATFORM_NL_BUILD_H

#include <stdint.h>

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One attribute of a netlink-style driver message. */
typedef struct plat_nl_attr {
    uint16_t type;
    uint16_t len;       /* bytes of data, before padding */
    const void *data;
} plat_nl_attr;

/* Builds a driver payload: an nlmsghdr of `type` (nlmsg_pid = `src`),
 * followed by the `n` attributes, each padded to 4 bytes; nlmsg_len is the
 * exact length of the buffer. The buffer comes from md_payload_alloc, ready
 * for md_send_driver_msg. Returns null when it cannot be allocated or would
 * exceed 64 KiB. */
LIBS_API void *plat_nl_build(uint16_t type, uint32_t src, const plat_nl_attr *attrs, unsigned n);

#ifdef __cplusplus
}
#endif

#endif
