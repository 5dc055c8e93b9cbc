// SPDX-License-Identifier: MIT
/* The radio table: ten wiphy slots inside wcs, each with sixteen interface
 * slots, filled by the platform libraries as the driver reports radios.
 *
 * Thread safety: the operations do not lock. The driver link calls them with
 * the radio lock (wlanif_radio_rdlock) held for writing, and readers hold it
 * shared. The wiphy count is also read without that lock (for instance by a
 * plug-in deciding whether to look at all), so it is loaded and stored
 * atomically.
 *
 * Every length a caller passes is bounded by the field it is compared with:
 * a stored name is always terminated within its field, so comparing more
 * characters than the field holds cannot change a result, and a negative
 * length (a huge count once converted) compares the whole field. Every log
 * line is written on behalf of service 0, whichever thread calls.
 */
#include <stdlib.h>
#include <string.h>

#include "core/util.h"
#include "platform/md.h"
#include "platform/notify.h"
#include "radio/radio.h"

static int32_t wc_wiphy_count_get(void)
{
    return __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE);
}

static void wc_wiphy_count_add(int32_t delta)
{
    __atomic_fetch_add(&wcs.wiphy_count, delta, __ATOMIC_ACQ_REL);
}

/* Characters to compare for a caller's length against a field of `field`
 * bytes. */
static size_t wc_cmp_len(int32_t len, size_t field)
{
    if (len < 0 || (size_t)len > field)
        return field;
    return (size_t)len;
}

static int wc_wiphy_name_match(const wc_wiphy_entry *w, const char *name, int32_t len)
{
    return strncmp(w->name, name, wc_cmp_len(len, sizeof w->name)) == 0;
}

static int wc_iface_name_match(const wc_interface_entry *e, const char *name, int32_t len)
{
    return strncmp(e->name, name, wc_cmp_len(len, sizeof e->name)) == 0;
}

int32_t wc_update_wiphy_entry(const char *name, int32_t len)
{
    static const char fn[] = "wc_update_wiphy_entry";

    if (!name)
        return WC_MAX_WIPHY;
    for (int32_t s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (!wc_wiphy_name_match(w, name, len))
            continue;
        if (w->valid == 1) {
            WC_LOG(0, 2, "%s: duplicate NL for wiphy=%s", fn, name);
        } else {
            WC_LOG(0, 1, "%s: updating wiphy=%s", fn, name);
            w->name_len = len;
            w->valid = 1;
            wc_wiphy_count_add(1);
        }
        return s;
    }
    return WC_MAX_WIPHY;
}

int32_t wc_add_to_wiphy_list(const char *name, int32_t len, int32_t index)
{
    static const char fn[] = "wc_add_to_wiphy_list";

    if (!name) {
        WC_LOG(0, 0, "%s: null wiphy name", fn);
        return WC_MAX_WIPHY;
    }
    /* A known wiphy is never added twice; a removed one comes back in its
     * old slot with its old index. */
    int32_t s = wc_update_wiphy_entry(name, len);
    if (s < WC_MAX_WIPHY)
        return s;

    if (wc_wiphy_count_get() >= WC_MAX_WIPHY) {
        WC_LOG(0, 1, "%s: cant add wiphy since limit reached", fn);
        return WC_MAX_WIPHY;
    }
    for (s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 0)
            continue;
        WC_LOG(0, 1, "%s: adding wiphy=%s", fn, name);
        /* A reused slot keeps its band list and its interfaces. */
        wc_strlcpy(w->name, name, sizeof w->name);
        w->name_len = len;
        w->index = index;
        w->valid = 1;
        wc_wiphy_count_add(1);
        return s;
    }
    return WC_MAX_WIPHY;
}

void wc_del_from_wiphy_list(const char *name, int32_t len)
{
    static const char fn[] = "wc_del_from_wiphy_list";

    if (!name) {
        WC_LOG(0, 0, "%s: null wiphy name", fn);
        return;
    }
    if (wc_wiphy_count_get() == 0) {
        WC_LOG(0, 1, "cant del wiphy since list empty");
        return;
    }
    wc_wiphy_entry *w = nullptr;
    for (int32_t s = 0; s < WC_MAX_WIPHY; s++) {
        if (wcs.wiphy[s].valid == 1 && wc_wiphy_name_match(&wcs.wiphy[s], name, len)) {
            w = &wcs.wiphy[s];
            break;
        }
    }
    if (!w)
        return;

    w->valid = 0;
    int32_t left = __atomic_sub_fetch(&wcs.wiphy_count, 1, __ATOMIC_ACQ_REL);
    if (left != 0)
        return;

    /* The last radio is gone: the driver has gone away. The services
     * deinitialise and report back to the main thread, which resets the
     * handshake and re-initialises them. */
    WC_LOG(0, 1, "%s : no valid wiphys, looks like driver has unloaded", fn);
    WC_LOG(0, 1, "%s : prepare for re-handshake required with driver", fn);
    plat_notify_status("driver lost (no wiphy left), services deinitialising");
    wc_init_done_clear(0);
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
}

wc_wiphy_entry *wc_get_wiphy_from_index(int32_t index)
{
    static const char fn[] = "wc_get_wiphy_from_index";

    for (int32_t s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->index != index)
            continue;
        WC_LOG(0, 1, "%s : wiphy %.*s found", fn, (int)sizeof w->name, w->name);
        return w;
    }
    return nullptr;
}

/* Stores `rec` in interface slot `j` of `w`, after moving the record of
 * slot j - 1 up into slot j when j is above 0 (the new interface goes in
 * just before the last record of the leading run of valid slots). */
static void wc_iface_insert(wc_wiphy_entry *w, int32_t j, const wc_interface_entry *rec)
{
    if (j == 0) {
        w->ifs[0] = *rec;
        return;
    }
    w->ifs[j] = w->ifs[j - 1];
    w->ifs[j - 1] = *rec;
}

void wc_add_to_interface_list(const wc_interface_entry *rec, int32_t wiphy_index)
{
    static const char fn[] = "wc_add_to_interface_list";

    if (!rec) {
        WC_LOG(0, 0, "%s: null interface record", fn);
        return;
    }
    /* The record's name must end within its field: every later reader of
     * the slot relies on that. */
    size_t namelen = strnlen(rec->name, sizeof rec->name);
    if (namelen == sizeof rec->name) {
        WC_LOG(0, 0, "%s: intf %.*s not terminated, not stored", fn,
               (int)sizeof rec->name, rec->name);
        return;
    }
    if (strstr(rec->name, ".sta")) {
        WC_LOG(0, 0, "intf %s not stored ", rec->name);
        return;
    }
    wc_wiphy_entry *w = wc_get_wiphy_from_index(wiphy_index);
    if (!w) {
        WC_LOG(0, 0, "%s: wiphy not present", fn);
        return;
    }
    int32_t n = w->if_count;
    if (n > WC_MAX_IFACE - 1) {
        WC_LOG(0, 1, "cant add interface since limit reached");
        return;
    }
    if (n == 0) {
        /* First interface: slot 0 is overwritten whatever it held. */
        w->ifs[0] = *rec;
        w->if_count = 1;
        return;
    }
    for (int32_t k = 0; k < WC_MAX_IFACE; k++) {
        wc_interface_entry *e = &w->ifs[k];
        if (!wc_iface_name_match(e, rec->name, rec->name_len))
            continue;
        if ((int64_t)strnlen(e->name, sizeof e->name) != (int64_t)rec->name_len)
            continue;
        /* Known interface: it keeps its stored data. */
        if (e->valid == 0)
            w->if_count = n + 1;
        e->valid = 1;
        return;
    }
    for (int32_t j = 0; j < WC_MAX_IFACE; j++) {
        if (w->ifs[j].valid != 0)
            continue;
        wc_iface_insert(w, j, rec);
        w->if_count = n + 1;
        return;
    }
}

void wc_del_from_interface_list(const char *ifname, int32_t iflen, const char *wiphy,
                                int32_t wiphy_len)
{
    static const char fn[] = "wc_del_from_interface_list";

    if (!ifname || !wiphy) {
        WC_LOG(0, 0, "%s: null %s name", fn, ifname ? "wiphy" : "interface");
        return;
    }
    /* The lookup revives a removed wiphy of that name. */
    int32_t s = wc_update_wiphy_entry(wiphy, wiphy_len);
    if (s >= WC_MAX_WIPHY)
        return;
    wc_wiphy_entry *w = &wcs.wiphy[s];
    if (w->if_count == 0) {
        WC_LOG(0, 1, "cant del intf since list empty");
        return;
    }
    /* Every match goes, not only the first: "ath0" also removes "ath01". */
    for (int32_t k = 0; k < WC_MAX_IFACE; k++) {
        wc_interface_entry *e = &w->ifs[k];
        if (e->valid == 1 && wc_iface_name_match(e, ifname, iflen)) {
            e->valid = 0;
            w->if_count--;
        }
    }
}

void wc_reset_wiphy_list(void)
{
    /* Band lists are dropped, not freed: the driver link frees them
     * (wc_free_wiphy_band) before it resets the table. */
    memset(wcs.wiphy, 0, sizeof wcs.wiphy);
    __atomic_store_n(&wcs.wiphy_count, 0, __ATOMIC_RELEASE);
    WC_LOG(0, 1, "%s : Wiphy list cleared", "wc_reset_wiphy_list");
}

void wc_free_wiphy_band(wc_wiphy_entry *w)
{
    if (!w) {
        WC_LOG(0, 0, "%s: null wiphy", "wc_free_wiphy_band");
        return;
    }
    while (w->bands) {
        wc_band_record *b = w->bands;
        w->bands = b->next;
        free(b);
    }
}
