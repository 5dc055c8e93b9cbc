// SPDX-License-Identifier: MIT
// The one writer of the radio table for both driver links (radios.h).
#include "wlanif/radios.h"

#include <stdlib.h>
#include <string.h>

#include "platform/dbg.h"
#include "wlanif/frame.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

#define WLR_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace {

int emptied;  // a removal emptied the table (main thread, radio lock held)

int32_t wiphy_count() { return __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE); }

// A stored name as a terminated string and its length (a stored name is
// terminated within its field; the copy does not rely on it).
template <size_t N> size_t name_copy(char (&out)[N], const char *field)
{
    size_t n = strnlen(field, N - 1);
    memcpy(out, field, n);
    out[n] = '\0';
    return n;
}

bool same_name(const char *field, size_t field_len, const char *name)
{
    return strncmp(field, name, field_len) == 0;
}

// True when the band list of w holds exactly these n records, in order.
bool bands_equal(const wc_wiphy_entry *w, const void *bands, int n)
{
    const wc_band_record *r = w->bands;
    for (int b = 0; b < n; b++, r = r->next)
        if (!r || memcmp(r->data, static_cast<const uint8_t *>(bands) + (size_t)b * WCDL_BAND_LEN,
                         sizeof r->data) != 0)
            return false;
    return r == nullptr;
}

}  // namespace

int wlr_slot_of_index(int32_t index)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1 && wcs.wiphy[s].index == index)
            return s;
    return -1;
}

int wlr_slot_of_name(const char *name)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1 && same_name(wcs.wiphy[s].name, WC_WIPHY_NAME_LEN, name))
            return s;
    return -1;
}

int wlr_wiphy_put(const char *name, int32_t index)
{
    if (index < 0)
        return -1;  // -1 marks a removed slot
    int s = wlr_slot_of_index(index);
    if (s >= 0 && !same_name(wcs.wiphy[s].name, WC_WIPHY_NAME_LEN, name)) {
        wlr_wiphy_del(s);  // renamed: the old name goes
        s = -1;
    }
    if (s >= 0)
        return s;
    int other = wlr_slot_of_name(name);
    if (other >= 0)
        wlr_wiphy_del(other);  // the name now belongs to another index
    size_t n = strnlen(name, WC_WIPHY_NAME_LEN - 1);
    int32_t r = wc_add_to_wiphy_list(name, (int32_t)n + 1, index);
    if (r < 0 || r >= WC_MAX_WIPHY)
        return -1;
    // The table gives a removed slot back by name with its old index and
    // keeps what it held: this is a new radio, it starts clean.
    wc_wiphy_entry *w = &wcs.wiphy[r];
    w->index = index;
    memset(w->ifs, 0, sizeof w->ifs);
    w->if_count = 0;
    wc_free_wiphy_band(w);
    return r;
}

void wlr_wiphy_del(int s)
{
    wc_wiphy_entry *w = &wcs.wiphy[s];
    char wname[WC_WIPHY_NAME_LEN];
    size_t wn = name_copy(wname, w->name);
    for (auto &e : w->ifs) {
        if (e.valid != 1)
            continue;
        char iname[WC_IFACE_NAME_LEN];
        size_t in = name_copy(iname, e.name);
        wc_del_from_interface_list(iname, (int32_t)in + 1, wname, (int32_t)wn + 1);
    }
    memset(w->ifs, 0, sizeof w->ifs);
    w->if_count = 0;
    wc_free_wiphy_band(w);
    WLR_LOG(2, "wlanif: wiphy %s (index %d) removed", wname, w->index);
    int32_t before = wiphy_count();
    wc_del_from_wiphy_list(wname, (int32_t)wn + 1);
    // Interfaces are looked up by the slot's stored index, removed slots
    // included: a removed slot must not answer for a later radio's index.
    w->index = -1;
    if (before > 0 && wiphy_count() == 0)
        emptied = 1;
}

void wlr_wiphy_del_all(void)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1)
            wlr_wiphy_del(s);
}

int wlr_take_emptied(void)
{
    int e = emptied;
    emptied = 0;
    return e;
}

int wlr_bands_set(int s, const void *bands, int n)
{
    wc_wiphy_entry *w = &wcs.wiphy[s];
    // The driver says what it said before (a new handshake, a full dump):
    // the records stay, as do the pointers a reader may hold under the lock.
    if (bands_equal(w, bands, n))
        return 0;
    wc_free_wiphy_band(w);
    wc_band_record **tail = &w->bands;
    for (int b = 0; b < n; b++) {
        auto *r = static_cast<wc_band_record *>(malloc(sizeof(wc_band_record)));
        if (!r) {
            WLR_LOG(0, "wlanif: no memory for the bands of wiphy %.*s", WC_WIPHY_NAME_LEN, w->name);
            return -1;
        }
        memcpy(r->data, static_cast<const uint8_t *>(bands) + (size_t)b * WCDL_BAND_LEN,
               sizeof r->data);
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
    }
    return 0;
}

int wlr_if_put(int s, const char *name, const uint8_t *data)
{
    wc_wiphy_entry *w = &wcs.wiphy[s];
    wc_interface_entry e;
    memset(&e, 0, sizeof e);
    size_t n = strnlen(name, sizeof e.name - 1);
    memcpy(e.name, name, n);
    e.name_len = (int32_t)n;
    e.valid = 1;
    memcpy(e.data, data, sizeof e.data);
    for (const auto &x : w->ifs)
        if (x.valid == 1 && same_name(x.name, sizeof x.name, e.name) &&
            memcmp(x.data, e.data, sizeof x.data) == 0)
            return 0;
    wc_add_to_interface_list(&e, w->index);
    int stored = 0;
    for (auto &x : w->ifs)
        if (x.valid == 1 && same_name(x.name, sizeof x.name, e.name)) {
            memcpy(x.data, e.data, sizeof x.data);
            stored = 1;
        }
    return stored ? 1 : -1;  // the table refuses some (its own line says why)
}

void wlr_if_del(int s, const char *name)
{
    char wname[WC_WIPHY_NAME_LEN];
    size_t wn = name_copy(wname, wcs.wiphy[s].name);
    size_t in = strnlen(name, WC_IFACE_NAME_LEN - 1);
    wc_del_from_interface_list(name, (int32_t)in + 1, wname, (int32_t)wn + 1);
}
