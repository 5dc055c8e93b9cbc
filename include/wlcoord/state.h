/* SPDX-License-Identifier: MIT */
/* The daemon state record `wcs` and its radio table.
 *
 * Readers of the radio table hold wlanif_radio_rdlock() (platform/wlanif.h)
 * for a consistent view; the driver link applies its reports under the same
 * lock held for writing.
 */
#ifndef WLCOORD_STATE_H
#define WLCOORD_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "wlcoord/service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WC_MAX_WIPHY 10
#define WC_MAX_IFACE 16
#define WC_WIPHY_NAME_LEN 10
#define WC_IFACE_NAME_LEN 12
#define WC_NL_IFNAME_LEN 10

/* A band of a wiphy: the libraries' own 24 bytes, then the next record.
 * Allocated with malloc so that wc_free_wiphy_band can release it. */
typedef struct wc_band_record {
    uint8_t data[24];
    struct wc_band_record *next;
} wc_band_record;

typedef struct wc_interface_entry {
    char name[WC_IFACE_NAME_LEN];   /* terminated */
    int32_t name_len;               /* without the terminator */
    int32_t valid;                  /* 1 = present */
    uint8_t data[20];               /* the caller's own data */
} wc_interface_entry;

typedef struct wc_wiphy_entry {
    char name[WC_WIPHY_NAME_LEN];   /* at most 9 characters, terminated */
    int32_t name_len;               /* length the caller gave */
    int32_t index;                  /* driver's wiphy index */
    int32_t valid;                  /* 1 = present */
    wc_band_record *bands;          /* band list, or null */
    int32_t if_count;               /* valid interface slots */
    wc_interface_entry ifs[WC_MAX_IFACE];
} wc_wiphy_entry;

/* Plug-ins and libraries read these records in place: their layout is
 * part of the interface. */
#ifdef __cplusplus
#define WC_STATE_ASSERT(c, m) static_assert(c, m)
#else
#define WC_STATE_ASSERT(c, m) _Static_assert(c, m)
#endif
WC_STATE_ASSERT(sizeof(wc_band_record) == 24 + sizeof(void *), "band record size");
WC_STATE_ASSERT(offsetof(wc_band_record, next) == 24, "band record next");
WC_STATE_ASSERT(sizeof(wc_interface_entry) == 40, "interface entry size");
WC_STATE_ASSERT(offsetof(wc_interface_entry, name_len) == 12, "interface entry name_len");
WC_STATE_ASSERT(offsetof(wc_interface_entry, valid) == 16, "interface entry valid");
WC_STATE_ASSERT(offsetof(wc_interface_entry, data) == 20, "interface entry data");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, name_len) == 12, "wiphy entry name_len");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, index) == 16, "wiphy entry index");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, valid) == 20, "wiphy entry valid");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, bands) == 24, "wiphy entry bands");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, if_count) == 24 + sizeof(void *), "wiphy entry if_count");
WC_STATE_ASSERT(offsetof(wc_wiphy_entry, ifs) == 28 + sizeof(void *), "wiphy entry ifs");
WC_STATE_ASSERT(sizeof(wc_wiphy_entry) ==
                    ((28 + sizeof(void *) + WC_MAX_IFACE * 40 + sizeof(void *) - 1) /
                     sizeof(void *)) * sizeof(void *),
                "wiphy entry size");
#undef WC_STATE_ASSERT

struct dbg_module;

typedef struct wc_state {
    struct dbg_module *dbg;         /* debug module handle of every log line */
    int32_t daemonize;              /* 1 with "-d" */
    const char *conf_file;          /* "-C" path when readable, else null */
    int32_t pmlo_enable;
    int32_t energy_enable;
    int32_t admctrl_enable;
    int32_t detsched_enable;
    int32_t erp_enable;             /* 1 = ERP runs its plug-in */
    int32_t wiphy_count;
    wc_wiphy_entry wiphy[WC_MAX_WIPHY];
    char nl_ifname[WC_NL_IFNAME_LEN];
} wc_state;

extern WC_API wc_state wcs;

/* Enable fields cross threads (on-demand start and stop): read and write
 * them with these. */
static inline int32_t wc_enable_get(const int32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
static inline void wc_enable_set(int32_t *field, int32_t v)
{
    __atomic_store_n(field, v, __ATOMIC_RELEASE);
}

/* Radio table. Names compare case-sensitively over the caller's length. */
WC_API int32_t wc_add_to_wiphy_list(const char *name, int32_t len, int32_t index);
WC_API void wc_del_from_wiphy_list(const char *name, int32_t len);
WC_API wc_wiphy_entry *wc_get_wiphy_from_index(int32_t index);
WC_API void wc_add_to_interface_list(const wc_interface_entry *rec, int32_t wiphy_index);
WC_API void wc_del_from_interface_list(const char *ifname, int32_t iflen,
                                       const char *wiphy, int32_t wiphy_len);
WC_API void wc_reset_wiphy_list(void);
WC_API void wc_free_wiphy_band(wc_wiphy_entry *w);

#ifdef __cplusplus
}
#endif

#endif
