/* SPDX-License-Identifier: MIT */
/* Internal interface of the radio table (wiphys and their interfaces). */
#ifndef WC_RADIO_RADIO_H
#define WC_RADIO_RADIO_H

#include <stdint.h>

#include "wlcoord/state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the first slot, valid or not, whose stored name matches `name` over
 * `len` characters. A removed wiphy found so is made valid again and counted.
 * Returns the slot 0..9, or WC_MAX_WIPHY when none matched. */
int32_t wc_update_wiphy_entry(const char *name, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
