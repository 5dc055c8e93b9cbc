// SPDX-License-Identifier: MIT
/* SNR to MCS and SNR to PHY rate lookups.
 *
 * Any thread may call them at any time: they read constant tables only.
 * Each answers from the row's index table (one load gives the entry the
 * row's scan stops at) and then reads that entry of the exported table.
 *
 * With the log levels off a call costs the level tests (one load and one
 * compare each) and those two loads. Every path that writes a line leaves
 * through a tail call to a cold function that logs and then answers, so
 * the common path needs no stack frame; the level is tested before the
 * "below entry 0" mark, because with logging off it is the branch that
 * predicts well whatever SNRs the callers pass.
 */
#include "core/util.h"
#include "rates/rates_internal.h"

/* Kept out of line: with levels off, bench_rates times a call at 1.6 ns
 * (mcs) and 1.9 ns (phy rate) so, 1.8-2.1 and 2.3-2.7 ns with the logging
 * paths inlined (their stack frame then set up on every call). */
#define WC_COLD __attribute__((noinline, cold))

static const char rate_fn[] = "wc_map_snr_to_phy_rate";

/* ---- SNR to MCS ---- */

static inline uint8_t mcs_of(uint8_t nss, unsigned k)
{
    return snr_to_mcs_table[nss - 1][k].mcs;
}

WC_COLD static uint8_t mcs_logged(uint8_t id, int8_t snr, uint8_t nss, unsigned k)
{
    WC_LOG(id, 1, "mcs table: nss %d snr %d has index %d\n", nss, snr, static_cast<int>(k));
    return mcs_of(nss, k);
}

WC_COLD static uint8_t mcs_outside_table(uint8_t id, uint8_t nss)
{
    WC_LOG(id, 0, "%s: nss %d is outside the mcs table (1 to %d), returning 0\n",
           "wc_map_snr_to_mcs", nss, WC_NSS_MAX);
    return 0;
}

extern "C" uint8_t wc_map_snr_to_mcs(uint8_t id, int8_t snr, uint8_t nss)
{
    if (nss == 0)
        return 0;
    /* Not a row of the table: never read past it. */
    if (nss > WC_NSS_MAX)
        return mcs_outside_table(id, nss);
    const unsigned cell = wc_mcs_index.cell[nss - 1][static_cast<uint8_t>(snr)];
    const unsigned k = cell & WC_IDX_ENTRY;
    /* Below entry 0 the answer is entry 0's MCS and nothing is logged. */
    if (dbg_enabled(id, 1) && !(cell & WC_IDX_BELOW))
        return mcs_logged(id, snr, nss, k);
    return mcs_of(nss, k);
}

/* ---- SNR to PHY rate ---- */

static inline uint16_t rate_of(uint8_t nss, uint32_t width, unsigned i)
{
    return snr_to_phy_rate_table[width - 1][nss - 1][i].rate;
}

/* "%d" prints the 32-bit width code as a signed number. */
WC_COLD static uint16_t rate_no_row(uint8_t id, uint8_t nss, uint32_t width)
{
    WC_LOG(id, 0, "%s: chan width is %d nss is %d", rate_fn, static_cast<int>(width), nss);
    return 0;
}

WC_COLD static uint16_t rate_logged(uint8_t id, int8_t snr, uint8_t nss, uint32_t width, unsigned i)
{
    WC_LOG(id, 2, "%s: rate table: index for chan width %d nss %d snr %d is %d\n", rate_fn,
           static_cast<int>(width), nss, snr, static_cast<int>(i));
    return rate_of(nss, width, i);
}

/* Everything after the level-3 line. */
__attribute__((always_inline)) static inline uint16_t rate_lookup(uint8_t id, int8_t snr,
                                                                   uint8_t nss, uint32_t width)
{
    /* Width 0 or NSS 0, and codes outside the table (width above 6, NSS
     * above 4), name no row: the same failure line, and no read. */
    if (width - 1u >= WC_WIDTH_MAX || nss - 1u >= WC_NSS_MAX)
        return rate_no_row(id, nss, width);
    const unsigned cell = wc_rate_index.cell[nss - 1][static_cast<uint8_t>(snr)];
    const unsigned i = cell & WC_IDX_ENTRY;
    /* Below entry 0 (every negative SNR) the answer is entry 0's rate, with
     * no index line. */
    if (dbg_enabled(id, 2) && !(cell & WC_IDX_BELOW))
        return rate_logged(id, snr, nss, width, i);
    return rate_of(nss, width, i);
}

WC_COLD static uint16_t rate_traced(uint8_t id, int8_t snr, uint8_t nss, uint32_t width)
{
    WC_LOG(id, 3, "%s: chan width is %d nss is %d", rate_fn, static_cast<int>(width), nss);
    return rate_lookup(id, snr, nss, width);
}

extern "C" uint16_t wc_map_snr_to_phy_rate(uint8_t id, int8_t snr, uint8_t nss, uint32_t width)
{
    /* The width/NSS line is written on every call whose level allows it. */
    if (dbg_enabled(id, 3))
        return rate_traced(id, snr, nss, width);
    return rate_lookup(id, snr, nss, width);
}
