/* SPDX-License-Identifier: MIT */
/* What the two driver links of the Wi-Fi interface library share (internal
 * to libwcplat): the radio lock, the choice of the link and the nl80211
 * link's entry points, called by wlanif.cc when that link is in use.
 */
#ifndef PLATFORM_WLANIF_LINK_H
#define PLATFORM_WLANIF_LINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The radio lock, for writing (the links apply the driver's reports). */
void wl_radio_wrlock(void);
void wl_radio_wrunlock(void);

/* 1 when this build holds the nl80211 link. */
int wlnl_built(void);
/* 1 when the running kernel offers the nl80211 family. */
int wlnl_family_present(void);
int wlnl_init(void);
int wlnl_send(uint32_t src, uint32_t value, const void *payload, size_t len);
int wlnl_reset_handshake(void);
/* Appends the link's state lines (radio menu) to buf; returns the length
 * written, at most cap - 1. */
size_t wlnl_describe(char *buf, size_t cap);

/* Which link wlanif_init chose (1 = nl80211), and the simulated link's
 * state line for the radio menu. */
int wlanif_link_is_nl80211(void);
size_t wlsim_describe(char *buf, size_t cap);
/* Adds the "radio" menu to the shell (wlanif_init does). */
int wlanif_radio_menu_init(void);

#ifdef __cplusplus
}
#endif

#endif
