/* SPDX-License-Identifier: MIT */
/* The one writer of the radio table for both driver links (internal to
 * libwcplat): a link says what the driver reports (a wiphy of this name and
 * index, its bands, an interface of it, one of them gone) and this writer
 * makes the table's calls, so a plug-in sees the same slot contents
 * whichever link runs.
 *
 * Beyond the table's own rules the writer keeps two things true:
 *  - names go to the table with their terminator counted, so that its
 *    prefix comparison is an exact one (phy1 never matches phy12, wlan1
 *    never wlan10);
 *  - a removed wiphy leaves nothing behind that a later radio could be
 *    taken for: its interfaces are deleted and cleared, its bands freed and
 *    its stored index set to -1 (the table finds interfaces' wiphys by the
 *    stored index of removed slots too); a slot that a new radio takes
 *    starts clean, with the kernel's index.
 *
 * Every call: the radio lock held for writing, on the thread of the link
 * (the main thread).
 */
#ifndef PLATFORM_WLANIF_RADIOS_H
#define PLATFORM_WLANIF_RADIOS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The valid slot of that index, or of that exact name; -1 when none. */
int wlr_slot_of_index(int32_t index);
int wlr_slot_of_name(const char *name);

/* The slot of wiphy (name, index): the one that holds it already, or a
 * clean one. A valid slot that has the index under another name (a renamed
 * radio) or the name under another index goes first. -1 when the wiphy is
 * not stored: a negative index, or the table full (the table logs it).
 * `name` has at most WC_WIPHY_NAME_LEN - 1 characters. */
int wlr_wiphy_put(const char *name, int32_t index);

/* Removes the wiphy of slot s (a valid one). */
void wlr_wiphy_del(int s);

/* Removes every valid wiphy. */
void wlr_wiphy_del_all(void);

/* 1 when a removal by the writer has emptied the table (the daemon's
 * deinitialise cycle started) since the last call, else 0. */
int wlr_take_emptied(void);

/* Replaces the band list of slot s with `n` records of WCDL_BAND_LEN bytes
 * each, in order; a list that holds exactly these already is left alone.
 * Returns 0, -1 when memory ran out (logged; the records made so far are in
 * the list). */
int wlr_bands_set(int s, const void *bands, int n);

/* Adds interface `name` (at most WC_IFACE_NAME_LEN - 1 characters) with its
 * 20 data bytes to the wiphy of slot s, or writes the data over that of the
 * interface of that name (the table keeps the old data of a name it knows).
 * Returns 1 when the table changed, 0 when it held exactly this already, -1
 * when the table did not store it (a name it refuses, the wiphy full). */
int wlr_if_put(int s, const char *name, const uint8_t *data);

/* Deletes interface `name` of the wiphy of slot s. */
void wlr_if_del(int s, const char *name);

#ifdef __cplusplus
}
#endif

#endif
