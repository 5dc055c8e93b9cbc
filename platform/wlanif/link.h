/* SPDX-License-Identifier: MIT */
/* What the driver links of the Wi-Fi interface library share (internal to
 * libwcplat): the table of operations each link fills, the radio lock and
 * the radio menu.
 *
 * wlanif_init chooses one link, once, and every public call goes through
 * its table; nothing else knows which link runs. Both links write the radio
 * table through radios.h only.
 */
#ifndef PLATFORM_WLANIF_LINK_H
#define PLATFORM_WLANIF_LINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wl_link_ops {
    const char *name; /* "sim", "nl80211": the radio menu's driver_link */
    /* 1 when the band and interface data follow the nl80211 link's layout
     * (docs/driver-link.md), so that the radio menu may decode them. */
    int typed_data;
    /* Opens the link on loop 0 (main thread). Returns 0, -1. */
    int (*init)(void);
    /* Sends a service's payload, already checked: its netlink message of
     * `len` bytes (at most WCDL_MAX_PAYLOAD). Main thread. Returns 0, -1. */
    int (*send)(uint32_t src, uint32_t value, const void *payload, size_t len);
    /* wlanif_reset_handshake (any thread). Returns 0. */
    int (*reset_handshake)(void);
    /* The link's state lines for the radio menu, appended to buf; returns
     * the length written, at most cap - 1 (any thread). */
    size_t (*describe)(char *buf, size_t cap);
} wl_link_ops;

/* The simulated link (sim.cc), and the nl80211 link (nl80211.cc), which is
 * null in a build without it (nl80211_none.cc). */
extern const wl_link_ops wl_link_sim;
extern const wl_link_ops *const wl_link_nl80211;

/* The link wlanif_init chose; null before. */
const wl_link_ops *wl_link(void);

/* The radio lock, for writing (the links apply the driver's reports). */
void wl_radio_wrlock(void);
void wl_radio_wrunlock(void);

/* Applies one packet of the driver's reports as the simulated link does
 * when it reads one (main thread; the host tests feed it). */
void wlsim_handle_frame(const uint8_t *buf, size_t len);

/* Adds the "radio" menu to the shell (wlanif_init does). */
int wlanif_radio_menu_init(void);

#ifdef __cplusplus
}
#endif

#endif
