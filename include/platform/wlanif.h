/* SPDX-License-Identifier: MIT */
/* Wi-Fi interface library: the link to the driver.
 *
 * The main thread's link runs on loop 0; the driver is reached over an
 * abstract Unix socket named after the configured netlink interface
 * (wcs.nl_ifname). Frames are netlink-style (nlmsghdr + attributes) and
 * validated before use; the peer must be root or the daemon's own user.
 * The completed handshake sets bit 0 of init_done; the driver's wiphy and
 * interface reports become calls of the radio-table operations, applied with
 * the radio lock held for writing.
 */
#ifndef PLATFORM_WLANIF_H
#define PLATFORM_WLANIF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WLANIF_API __attribute__((visibility("default")))

/* Opens the main thread's link (reconnecting with back-off while the driver
 * is away). Succeeds without a driver and without a configured name.
 * Returns 0, -1. */
WLANIF_API int wlanif_init(void);

/* A service thread's view of the link. Returns 0, -1. */
WLANIF_API int wlanif_service_init(uint32_t id);

/* Sends a service's driver payload (from md_payload_alloc) to the driver,
 * after validating its netlink length against the recorded buffer length.
 * The caller keeps the payload. Returns 0, -1 (dropped, logged). */
WLANIF_API int wlanif_send_service_nl_to_driver(uint32_t src, uint32_t value, void *payload);

/* Drops the completed handshake so that a new one is made. Returns 0. */
WLANIF_API int wlanif_reset_handshake(void);

/* Consistent reads of the radio table (wcs.wiphy): readers hold the lock
 * shared; the link holds it exclusively while applying driver reports. */
WLANIF_API void wlanif_radio_rdlock(void);
WLANIF_API void wlanif_radio_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
