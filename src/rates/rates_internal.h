/* SPDX-License-Identifier: MIT */
/* Internals of the link-rate tables, shared by the files of src/rates only.
 *
 * The lookups answer from per-row index tables: for every 8-bit SNR the
 * entry that the row's scan would stop at, worked out at compile time from
 * the exported tables (rate_tables.cc). A lookup is then one load of the
 * index and one load of the entry instead of a scan of up to 14 steps.
 */
#ifndef WC_RATES_INTERNAL_H
#define WC_RATES_INTERNAL_H

#include <stdint.h>

#include "wlcoord/rates.h"

/* Index table cell: the entry number in the low bits; WC_IDX_BELOW set when
 * the SNR lies below the minimum of entry 0 (the entry number is then 0 and
 * the lookup writes no index line). */
#define WC_IDX_ENTRY 0x0fu
#define WC_IDX_BELOW 0x80u

typedef struct wc_row_index {
    uint8_t cell[WC_NSS_MAX][256];  /* [nss - 1][(uint8_t)snr] */
} wc_row_index;

/* Hidden: declared hidden here too, so that the code reads them
 * PC-relative rather than through the GOT. */
#define WC_HIDDEN __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif
/* Rows of snr_to_mcs_table. */
extern WC_HIDDEN const wc_row_index wc_mcs_index;
/* Rows of snr_to_phy_rate_table: their minimum SNRs depend on the NSS only
 * (checked at compile time), so the six width blocks share one per NSS. */
extern WC_HIDDEN const wc_row_index wc_rate_index;
#ifdef __cplusplus
}
#endif

/* Band edges in MHz, bounds included: the 20 MHz centre frequencies of the
 * first and last channel of each band in freq_to_channel_table. */
struct wc_band_edges {
    uint16_t lo;
    uint16_t hi;
};
inline constexpr wc_band_edges wc_band_2g = {2412, 2484};
inline constexpr wc_band_edges wc_band_5g = {5160, 5885};
inline constexpr wc_band_edges wc_band_6g = {5935, 7115};

/* C arrays cannot be returned from a constexpr function, so a generated
 * table is written as the list of its elements f(0), f(1), ... f(n - 1),
 * each one computed by a constexpr function of its flat index. */
#define WC_GEN1(f, j) f(j)
#define WC_GEN2(f, j) WC_GEN1(f, j), WC_GEN1(f, (j) + 1)
#define WC_GEN4(f, j) WC_GEN2(f, j), WC_GEN2(f, (j) + 2)
#define WC_GEN8(f, j) WC_GEN4(f, j), WC_GEN4(f, (j) + 4)
#define WC_GEN16(f, j) WC_GEN8(f, j), WC_GEN8(f, (j) + 8)
#define WC_GEN32(f, j) WC_GEN16(f, j), WC_GEN16(f, (j) + 16)
#define WC_GEN64(f, j) WC_GEN32(f, j), WC_GEN32(f, (j) + 32)
#define WC_GEN128(f, j) WC_GEN64(f, j), WC_GEN64(f, (j) + 64)

#endif
