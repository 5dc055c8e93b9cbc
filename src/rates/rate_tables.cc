// SPDX-License-Identifier: MIT
/* SNR to MCS, SNR to PHY rate and MCS to PER tables, and the index tables
 * that the lookups answer from.
 *
 * The exported tables are part of the daemon's interface: plug-ins read
 * them in place by name, so their byte layout and every cell stay exactly
 * as listed below, irregular cells included. The figures are this
 * product's own link figures for MCS 0 to 13 in whole Mbit/s, not the
 * output of a formula (a few cells are deliberately not the NSS-1 rate
 * times the NSS), so they are typed here as listed and the tables are
 * generated from these lists.
 */
#include <stddef.h>

#include "rates/rates_internal.h"

namespace {

/* Minimum SNR (dB) of MCS 0..13, per NSS 1..4. */
constexpr int8_t mcs_min_snr[WC_NSS_MAX][WC_MCS_COUNT] = {
    {-4, -1, 2, 4, 8, 12, 14, 15, 19, 21, 24, 26, 29, 31},
    {0, 3, 5, 8, 12, 16, 18, 19, 23, 25, 28, 30, 33, 36},
    {1, 5, 8, 11, 15, 20, 21, 23, 27, 29, 32, 34, 38, 41},
    {3, 7, 10, 15, 18, 25, 26, 27, 32, 34, 39, 40, 45, 51},
};

/* Minimum SNR (dB) of rate entries 0..14, per NSS 1..4, the same for every
 * width. They differ from the MCS minimums in a few low entries, and hold
 * no negative value. Entry 14 is a sentinel above every 8-bit SNR. */
constexpr uint8_t rate_min_snr[WC_NSS_MAX][WC_RATE_ENTRIES] = {
    {3, 4, 5, 6, 8, 12, 14, 15, 19, 21, 24, 26, 29, 31, 255},
    {3, 4, 5, 8, 13, 16, 18, 19, 23, 25, 28, 30, 33, 36, 255},
    {3, 5, 8, 11, 15, 20, 21, 23, 27, 29, 32, 34, 38, 41, 255},
    {3, 7, 10, 15, 18, 25, 26, 27, 32, 34, 39, 40, 45, 51, 255},
};

/* Rate (Mbit/s) of MCS 0..13 per rate block and NSS 1..4. Blocks: 20, 40,
 * 80, 160 and 320 MHz; width codes 4 and 5 both name the 160 MHz block. */
constexpr int rate_blocks = 5;
constexpr uint16_t rate_mbps[rate_blocks][WC_NSS_MAX][WC_MCS_COUNT] = {
    {   /* 20 MHz: NSS 3 has 444 and 534 at MCS 11 and 13 */
        {8, 17, 26, 35, 53, 70, 79, 88, 106, 118, 132, 147, 159, 177},
        {16, 34, 52, 70, 106, 140, 158, 176, 212, 236, 264, 294, 318, 354},
        {24, 51, 78, 105, 159, 210, 237, 264, 318, 354, 396, 444, 477, 534},
        {32, 68, 104, 140, 212, 280, 316, 352, 424, 472, 528, 588, 636, 708},
    },
    {   /* 40 MHz */
        {17, 35, 53, 70, 106, 141, 159, 177, 212, 236, 265, 295, 319, 354},
        {34, 70, 106, 140, 212, 282, 318, 354, 424, 472, 530, 590, 638, 708},
        {51, 105, 159, 210, 318, 423, 477, 531, 636, 708, 795, 885, 957, 1062},
        {68, 140, 212, 280, 424, 564, 636, 708, 848, 944, 1060, 1180, 1276, 1416},
    },
    {   /* 80 MHz */
        {36, 72, 108, 144, 216, 288, 324, 360, 432, 480, 540, 600, 648, 720},
        {72, 144, 216, 288, 432, 576, 648, 720, 864, 960, 1080, 1200, 1296, 1440},
        {108, 216, 324, 432, 648, 864, 972, 1080, 1296, 1440, 1620, 1800, 1944, 2160},
        {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
    },
    {   /* 160 MHz (width codes 4 and 5) */
        {72, 144, 216, 288, 432, 576, 648, 720, 864, 960, 1080, 1200, 1296, 1440},
        {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
        {216, 432, 648, 864, 1296, 1728, 1944, 2160, 2592, 2880, 3240, 3600, 3888, 4320},
        {288, 576, 864, 1152, 1728, 2304, 2592, 2880, 3456, 3840, 4320, 4800, 5184, 5760},
    },
    {   /* 320 MHz: NSS 4 has 3457 at MCS 4 */
        {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
        {288, 576, 864, 1152, 1728, 2304, 2592, 2880, 3456, 3840, 4320, 4800, 5184, 5760},
        {432, 864, 1296, 1728, 2592, 3456, 3888, 4320, 5184, 5760, 6480, 7200, 7776, 8640},
        {576, 1152, 1728, 2304, 3457, 4608, 5184, 5760, 6912, 7680, 8640, 9600, 10368, 11520},
    },
};

/* Rate block of width codes 1..6. */
constexpr int rate_block_of_width[WC_WIDTH_MAX] = {0, 1, 2, 3, 3, 4};

constexpr wc_snr_mcs mcs_entry(int f)
{
    const int nss = f / WC_MCS_COUNT, k = f % WC_MCS_COUNT;
    return {mcs_min_snr[nss][k], static_cast<uint8_t>(k)};
}

/* Entry 14 repeats the rate of entry 13. */
constexpr wc_snr_rate rate_entry(int f)
{
    const int width = f / (WC_NSS_MAX * WC_RATE_ENTRIES);
    const int nss = f / WC_RATE_ENTRIES % WC_NSS_MAX;
    const int i = f % WC_RATE_ENTRIES;
    const int mcs = i < WC_MCS_COUNT ? i : WC_MCS_COUNT - 1;
    return {rate_min_snr[nss][i], 0, rate_mbps[rate_block_of_width[width]][nss][mcs]};
}

} // namespace

extern "C" {

/* Rows and blocks by flat entry index, with every brace written out. */
#define MCS_ROW(n)                                                              \
    {WC_GEN8(mcs_entry, 14 * (n)), WC_GEN4(mcs_entry, 14 * (n) + 8),           \
     WC_GEN2(mcs_entry, 14 * (n) + 12)}
#define RATE_ROW(r)                                                             \
    {WC_GEN8(rate_entry, 15 * (r)), WC_GEN4(rate_entry, 15 * (r) + 8),         \
     WC_GEN2(rate_entry, 15 * (r) + 12), WC_GEN1(rate_entry, 15 * (r) + 14)}
#define RATE_BLOCK(b)                                                           \
    {RATE_ROW(4 * (b)), RATE_ROW(4 * (b) + 1), RATE_ROW(4 * (b) + 2), RATE_ROW(4 * (b) + 3)}

/* [nss - 1][mcs]: 4 x 14 entries. */
constexpr wc_snr_mcs snr_to_mcs_table[WC_NSS_MAX][WC_MCS_COUNT] = {
    MCS_ROW(0), MCS_ROW(1), MCS_ROW(2), MCS_ROW(3),
};

/* [width - 1][nss - 1][entry]: 6 x 4 x 15 entries. */
constexpr wc_snr_rate snr_to_phy_rate_table[WC_WIDTH_MAX][WC_NSS_MAX][WC_RATE_ENTRIES] = {
    RATE_BLOCK(0), RATE_BLOCK(1), RATE_BLOCK(2), RATE_BLOCK(3), RATE_BLOCK(4), RATE_BLOCK(5),
};

#undef MCS_ROW
#undef RATE_ROW
#undef RATE_BLOCK

/* Expected packet-error rate of MCS 0..13; not monotonic, kept as measured. */
constexpr float wc_mcs_to_per_table[WC_MCS_COUNT] = {
    0.30f, 0.25f, 0.17f, 0.13f, 0.17f, 0.13f, 0.06f,
    0.05f, 0.08f, 0.05f, 0.06f, 0.05f, 0.04f, 0.05f,
};

} // extern "C"

/* ---- layout: the tables are read by name from other binaries ---- */

static_assert(sizeof(wc_snr_mcs) == 2 && offsetof(wc_snr_mcs, mcs) == 1);
static_assert(sizeof(wc_snr_rate) == 4 && offsetof(wc_snr_rate, reserved) == 1 &&
              offsetof(wc_snr_rate, rate) == 2);
static_assert(sizeof snr_to_mcs_table == 112);
static_assert(sizeof snr_to_phy_rate_table == 1440);
static_assert(sizeof wc_mcs_to_per_table == 56);

/* Spot values, including the irregular cells that a regular formula would
 * "correct". */
static_assert(snr_to_mcs_table[0][0].min_snr == -4 && snr_to_mcs_table[0][13].min_snr == 31);
static_assert(snr_to_mcs_table[3][13].min_snr == 51 && snr_to_mcs_table[3][13].mcs == 13);
static_assert(snr_to_phy_rate_table[0][0][0].min_snr == 3 && snr_to_phy_rate_table[0][0][0].rate == 8);
static_assert(snr_to_phy_rate_table[0][2][11].rate == 444 && snr_to_phy_rate_table[0][2][13].rate == 534);
static_assert(snr_to_phy_rate_table[5][3][4].rate == 3457);
static_assert(snr_to_phy_rate_table[2][1][7].rate == 720);
static_assert(snr_to_phy_rate_table[5][3][13].rate == 11520 && snr_to_phy_rate_table[5][3][14].rate == 11520);
static_assert(wc_mcs_to_per_table[0] == 0.30f && wc_mcs_to_per_table[8] == 0.08f &&
              wc_mcs_to_per_table[13] == 0.05f);

namespace {

/* The properties the lookups and their index tables rely on. */
constexpr bool tables_well_formed()
{
    for (int n = 0; n < WC_NSS_MAX; n++) {
        for (int k = 0; k < WC_MCS_COUNT; k++) {
            if (snr_to_mcs_table[n][k].mcs != k)
                return false;
            if (k > 0 && snr_to_mcs_table[n][k].min_snr <= snr_to_mcs_table[n][k - 1].min_snr)
                return false;
        }
        for (int w = 0; w < WC_WIDTH_MAX; w++) {
            const wc_snr_rate *row = snr_to_phy_rate_table[w][n];
            const wc_snr_rate *first = snr_to_phy_rate_table[0][n];
            for (int i = 0; i < WC_RATE_ENTRIES; i++) {
                /* The width blocks share their minimums, so one index table
                 * per NSS serves all six. */
                if (row[i].min_snr != first[i].min_snr || row[i].reserved != 0 || row[i].rate == 0)
                    return false;
                if (i > 0 && row[i].min_snr <= row[i - 1].min_snr)
                    return false;
                /* Width codes 4 and 5 name the same 160 MHz block. */
                if (snr_to_phy_rate_table[3][n][i].rate != snr_to_phy_rate_table[4][n][i].rate)
                    return false;
            }
            if (row[WC_RATE_ENTRIES - 1].min_snr != 255 ||
                row[WC_RATE_ENTRIES - 1].rate != row[WC_RATE_ENTRIES - 2].rate)
                return false;
        }
    }
    return true;
}
static_assert(tables_well_formed());

/* The scans as the lookups are defined, run once per 8-bit SNR at compile
 * time. The MCS row compares signed bytes with signed bytes. */
constexpr uint8_t mcs_scan(int nss_row, int8_t snr)
{
    const wc_snr_mcs *e = snr_to_mcs_table[nss_row];
    if (snr < e[0].min_snr)
        return WC_IDX_BELOW;
    for (int k = 0; k <= 12; k++)
        if (e[k].min_snr <= snr && e[k + 1].min_snr > snr)
            return static_cast<uint8_t>(k);
    return 13;
}

/* The rate row compares the signed SNR with unsigned minimums as plain
 * integers: a negative SNR lies below every minimum. */
constexpr uint8_t rate_scan(int nss_row, int8_t snr)
{
    const wc_snr_rate *e = snr_to_phy_rate_table[0][nss_row];
    const int s = snr;
    if (s < static_cast<int>(e[0].min_snr))
        return WC_IDX_BELOW;
    for (int i = 0; i <= 13; i++)
        if (e[i].min_snr <= s && e[i + 1].min_snr > s)
            return static_cast<uint8_t>(i);
    return 14;
}

constexpr wc_row_index build_mcs_index()
{
    wc_row_index t{};
    for (int n = 0; n < WC_NSS_MAX; n++)
        for (int b = 0; b < 256; b++)
            t.cell[n][b] = mcs_scan(n, static_cast<int8_t>(b));
    return t;
}

constexpr wc_row_index build_rate_index()
{
    wc_row_index t{};
    for (int n = 0; n < WC_NSS_MAX; n++)
        for (int b = 0; b < 256; b++)
            t.cell[n][b] = rate_scan(n, static_cast<int8_t>(b));
    return t;
}

} // namespace

extern "C" {
constexpr wc_row_index wc_mcs_index = build_mcs_index();
constexpr wc_row_index wc_rate_index = build_rate_index();
}

namespace {

/* The index tables agree with "the last entry whose minimum is at or below
 * the SNR", and never name an entry outside a row. */
constexpr bool index_tables_sound()
{
    for (int n = 0; n < WC_NSS_MAX; n++) {
        for (int s = -128; s <= 127; s++) {
            const uint8_t b = static_cast<uint8_t>(s);
            int last = -1;
            for (int k = 0; k < WC_MCS_COUNT; k++)
                if (snr_to_mcs_table[n][k].min_snr <= s)
                    last = k;
            const uint8_t m = wc_mcs_index.cell[n][b];
            if (last < 0 ? m != WC_IDX_BELOW : m != last)
                return false;
            last = -1;
            for (int i = 0; i < WC_RATE_ENTRIES; i++)
                if (snr_to_phy_rate_table[0][n][i].min_snr <= s)
                    last = i;
            const uint8_t r = wc_rate_index.cell[n][b];
            if (last < 0 ? r != WC_IDX_BELOW : (r != last || last > 13))
                return false;
        }
    }
    return true;
}
static_assert(index_tables_sound());

} // namespace
