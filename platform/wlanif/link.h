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

/* The simulated link (sim.cc). */
extern const wl_link_ops wl_link_sim;

/* The nl80211 link lives in a module of its own, wcplat-nl80211.so beside
 * libwcplat, which alone needs the netlink library: a daemon on the
 * simulated link never maps it. wl_nl80211_built is 1 in a build that has
 * the module (nl80211_load.cc), 0 in one without (nl80211_none.cc).
 * wl_nl80211_load loads it (once; main thread, from wlanif_init) and
 * returns its operations, or null after a level-0 line that says why. */
extern const int wl_nl80211_built;
const wl_link_ops *wl_nl80211_load(void);

/* What libwcplat hands the module: its build's version (the module refuses
 * another build's libwcplat) and the calls of its own that the link makes,
 * which libwcplat does not export. */
typedef struct wl_link_host {
    const char *version; /* WLCOORD_VERSION */
    void (*wrlock)(void);
    void (*wrunlock)(void);
    int (*slot_of_index)(int32_t index);
    int (*wiphy_put)(const char *name, int32_t index);
    void (*wiphy_del)(int s);
    int (*take_emptied)(void);
    int (*bands_set)(int s, const void *bands, int n);
    int (*if_put)(int s, const char *name, const uint8_t *data);
    void (*if_del)(int s, const char *name);
    /* A one-shot timer owned by the thread that runs loop `id`: one armed
     * from a passing thread (a shell session's restart) must not go with
     * that thread's end. */
    int (*runner_timer_add)(int id, uint32_t delay_ms, void (*cb)(void *), void *arg);
} wl_link_host;

/* The module's one export: its operations, or null when `host` comes from
 * another build. */
#define WL_NL80211_MODULE "wcplat-nl80211.so"
#define WL_NL80211_ENTRY  "wl_nl80211_open"
typedef const wl_link_ops *(*wl_nl80211_open_fn)(const wl_link_host *host);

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
