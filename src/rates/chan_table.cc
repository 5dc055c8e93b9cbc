// SPDX-License-Identifier: MIT
/* Frequency to channel table: the 20 MHz channels of the 2.4, 5 and 6 GHz
 * bands with their IEEE 802.11 channel numbers.
 *
 * Three sections of WC_CHAN_SECTION entries, one per band code 1, 2, 3;
 * each lists its channels from its entry 0 in ascending order of frequency
 * and is padded with zero entries, so a reader stops at the first zero
 * frequency. The table is generated from the channel numbering of
 * IEEE 802.11: centre frequency = band start + 5 MHz x channel number,
 * with the band starts 2407 MHz (2.4 GHz), 5000 MHz (5 GHz) and 5950 MHz
 * (6 GHz), and two channels off that grid: 2.4 GHz channel 14 at 2484 MHz
 * and 6 GHz channel 2 at 5935 MHz.
 */
#include <stddef.h>

#include "rates/rates_internal.h"

namespace {

/* Centre frequency (MHz) of `chan` in section `s`. */
constexpr int centre_mhz(int s, int chan)
{
    switch (s) {
    case 0:
        return chan == 14 ? 2484 : 2407 + 5 * chan;
    case 1:
        return 5000 + 5 * chan;
    default:
        return chan == 2 ? 5935 : 5950 + 5 * chan;
    }
}

/* A run of channels: first channel number, step between numbers, count. */
struct chan_run {
    int first;
    int step;
    int count;
};

constexpr int runs_per_section = 2;

/* Runs of each section in ascending order of frequency. */
constexpr chan_run section_runs[3][runs_per_section] = {
    {{1, 1, 13}, {14, 1, 1}},   /* 2.4 GHz: 1..13, then 14 (Japan, 12 MHz up) */
    {{32, 4, 29}, {149, 4, 8}}, /* 5 GHz: 32..144, then 149..177 (no 145..148) */
    {{2, 1, 1}, {1, 4, 59}},    /* 6 GHz: 2 at 5935 sits below 1 at 5955 */
};

/* Entry `f` of the whole table. */
constexpr wc_freq_chan chan_entry(int f)
{
    const int s = f / WC_CHAN_SECTION;
    int j = f % WC_CHAN_SECTION;
    for (const chan_run &r : section_runs[s]) {
        if (j < r.count) {
            const int chan = r.first + r.step * j;
            return {static_cast<uint16_t>(centre_mhz(s, chan)), static_cast<uint16_t>(chan)};
        }
        j -= r.count;
    }
    return {0, 0};
}

} // namespace

extern "C" {

/* 3 sections x 62 entries: 2.4, 5, 6 GHz. */
constexpr wc_freq_chan freq_to_channel_table[WC_CHAN_ENTRIES] = {
    WC_GEN128(chan_entry, 0), WC_GEN32(chan_entry, 128), WC_GEN16(chan_entry, 160),
    WC_GEN8(chan_entry, 176), WC_GEN2(chan_entry, 184),
};

} // extern "C"

static_assert(sizeof(wc_freq_chan) == 4 && offsetof(wc_freq_chan, chan) == 2);
static_assert(sizeof freq_to_channel_table == 744);

/* Spot values. */
static_assert(freq_to_channel_table[0].freq == 2412 && freq_to_channel_table[0].chan == 1);
static_assert(freq_to_channel_table[13].freq == 2484 && freq_to_channel_table[13].chan == 14);
static_assert(freq_to_channel_table[62].freq == 5160 && freq_to_channel_table[62].chan == 32);
static_assert(freq_to_channel_table[90].freq == 5720 && freq_to_channel_table[90].chan == 144);
static_assert(freq_to_channel_table[91].freq == 5745 && freq_to_channel_table[91].chan == 149);
static_assert(freq_to_channel_table[124].freq == 5935 && freq_to_channel_table[124].chan == 2);
static_assert(freq_to_channel_table[125].freq == 5955 && freq_to_channel_table[125].chan == 1);
static_assert(freq_to_channel_table[183].freq == 7115 && freq_to_channel_table[183].chan == 233);

namespace {

constexpr bool zero(const wc_freq_chan &e) { return e.freq == 0 && e.chan == 0; }

/* Each section: `count` channels in ascending order of frequency, from the
 * lower to the upper edge of its band, then only zero entries. */
constexpr bool section_ok(int s, int count, wc_band_edges band)
{
    const wc_freq_chan *e = freq_to_channel_table + s * WC_CHAN_SECTION;
    if (e[0].freq != band.lo || e[count - 1].freq != band.hi)
        return false;
    for (int j = 1; j < count; j++)
        if (e[j].freq <= e[j - 1].freq)
            return false;
    for (int j = count; j < WC_CHAN_SECTION; j++)
        if (!zero(e[j]))
            return false;
    return true;
}

static_assert(section_ok(0, 14, wc_band_2g));
static_assert(section_ok(1, 37, wc_band_5g));
static_assert(section_ok(2, 60, wc_band_6g));

} // namespace
