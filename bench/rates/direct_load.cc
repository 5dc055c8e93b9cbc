// SPDX-License-Identifier: MIT
// What the lookups need from the daemon (the state record), and the
// baseline: a direct-indexed 256-entry table load behind an exported
// function, in the same shared object as the lookups and called through
// the PLT like them. For comparison also the plain row scan that the
// index tables replace.
#include <stdint.h>

#include "platform/dbg.h"
#include "wlcoord/rates.h"
#include "wlcoord/state.h"

#define BENCH_API __attribute__((visibility("default")))

extern "C" {

wc_state wcs;

static uint8_t direct_table[256];

BENCH_API void bench_direct_init(void)
{
    for (int i = 0; i < 256; i++)
        direct_table[i] = static_cast<uint8_t>(i * 7 + 3);
}

BENCH_API uint8_t bench_direct_load(uint8_t i)
{
    return direct_table[i];
}

/* The SNR to MCS lookup as a scan of up to 14 steps over the row. */
BENCH_API uint8_t bench_scan_mcs(uint8_t id, int8_t snr, uint8_t nss)
{
    if (nss == 0 || nss > WC_NSS_MAX)
        return 0;
    const wc_snr_mcs *e = snr_to_mcs_table[nss - 1];
    if (snr < e[0].min_snr)
        return e[0].mcs;
    int k = 0;
    while (k < 13 && !(e[k].min_snr <= snr && e[k + 1].min_snr > snr))
        k++;
    Dbgf(wcs.dbg, id, 1, "mcs table: nss %d snr %d has index %d\n", nss, snr, k);
    return e[k].mcs;
}

} // extern "C"
