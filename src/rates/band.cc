// SPDX-License-Identifier: MIT
/* Frequency to band code. */
#include "rates/rates_internal.h"

/* True when lo <= freq <= hi: one unsigned 16-bit compare, since a
 * frequency below lo wraps to a large difference. */
static inline unsigned wc_in_band(uint16_t freq, wc_band_edges b)
{
    return static_cast<uint16_t>(freq - b.lo) <= static_cast<uint16_t>(b.hi - b.lo);
}

extern "C" uint8_t wc_get_band_from_freq(uint16_t freq)
{
    /* The three bands do not overlap, so at most one test holds; summing
     * them keeps the function free of branches that a caller's mix of
     * frequencies would mispredict. */
    const unsigned in_2g = wc_in_band(freq, wc_band_2g);
    const unsigned in_5g = wc_in_band(freq, wc_band_5g);
    const unsigned in_6g = wc_in_band(freq, wc_band_6g);
    return static_cast<uint8_t>(WC_BAND_NONE - (WC_BAND_NONE - WC_BAND_2G) * in_2g -
                                (WC_BAND_NONE - WC_BAND_5G) * in_5g -
                                (WC_BAND_NONE - WC_BAND_6G) * in_6g);
}

static_assert(wc_band_2g.hi - wc_band_2g.lo == 72 && wc_band_5g.hi - wc_band_5g.lo == 725 &&
              wc_band_6g.hi - wc_band_6g.lo == 1180);
static_assert(wc_band_2g.hi < wc_band_5g.lo && wc_band_5g.hi < wc_band_6g.lo);
