/* SPDX-License-Identifier: MIT */
/* Link-rate tables and lookups: SNR to MCS, SNR to PHY rate, MCS to PER,
 * frequency to band and channel. Constant data; any thread may call.
 * Multi-byte numbers are in the CPU's byte order (little-endian except on
 * big-endian MIPS), as the field types say.
 */
#ifndef WLCOORD_RATES_H
#define WLCOORD_RATES_H

#include <stdint.h>

#include "wlcoord/service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WC_NSS_MAX 4
#define WC_MCS_COUNT 14
#define WC_WIDTH_MAX 6
#define WC_RATE_ENTRIES 15
#define WC_CHAN_SECTION 62
#define WC_CHAN_ENTRIES (3 * WC_CHAN_SECTION)

/* Band codes of wc_get_band_from_freq. */
enum { WC_BAND_2G = 1, WC_BAND_5G = 2, WC_BAND_6G = 3, WC_BAND_NONE = 4 };

typedef struct wc_snr_mcs {
    int8_t min_snr;
    uint8_t mcs;
} wc_snr_mcs;

typedef struct wc_snr_rate {
    uint8_t min_snr;
    uint8_t reserved;   /* always 0 */
    uint16_t rate;      /* Mbit/s */
} wc_snr_rate;

typedef struct wc_freq_chan {
    uint16_t freq;      /* MHz; 0 ends a section */
    uint16_t chan;
} wc_freq_chan;

/* [nss - 1][mcs] */
extern WC_API const wc_snr_mcs snr_to_mcs_table[WC_NSS_MAX][WC_MCS_COUNT];
/* [width - 1][nss - 1][entry]; entry 14 is a sentinel (min SNR 255) */
extern WC_API const wc_snr_rate snr_to_phy_rate_table[WC_WIDTH_MAX][WC_NSS_MAX][WC_RATE_ENTRIES];
/* [mcs] */
extern WC_API const float wc_mcs_to_per_table[WC_MCS_COUNT];
/* sections of 62 entries: 2.4, 5, 6 GHz */
extern WC_API const wc_freq_chan freq_to_channel_table[WC_CHAN_ENTRIES];

/* Highest MCS usable at `snr` with `nss` streams; 0 for nss 0. */
WC_API uint8_t wc_map_snr_to_mcs(uint8_t id, int8_t snr, uint8_t nss);
/* PHY rate in Mbit/s at `snr`, `nss` and channel-width code `width` (1..6);
 * 0 for width 0 or nss 0. */
WC_API uint16_t wc_map_snr_to_phy_rate(uint8_t id, int8_t snr, uint8_t nss, uint32_t width);
/* Band code 1..4 of a frequency in MHz. */
WC_API uint8_t wc_get_band_from_freq(uint16_t freq);

#ifdef __cplusplus
}
#endif

#endif
