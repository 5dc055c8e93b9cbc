// SPDX-License-Identifier: MIT
// Link-rate lookups and tables: results, log lines (text, level, caller's
// id), byte layout of the exported tables, and exhaustive agreement with
// the published value rows, which are typed in again here rather than read
// back from the tables under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/dbg.h"
#include "wlcoord/rates.h"

namespace {

// ---- published value rows ----

const int kMcsMin[4][14] = {
    {-4, -1, 2, 4, 8, 12, 14, 15, 19, 21, 24, 26, 29, 31},
    {0, 3, 5, 8, 12, 16, 18, 19, 23, 25, 28, 30, 33, 36},
    {1, 5, 8, 11, 15, 20, 21, 23, 27, 29, 32, 34, 38, 41},
    {3, 7, 10, 15, 18, 25, 26, 27, 32, 34, 39, 40, 45, 51},
};

const int kRateMin[4][15] = {
    {3, 4, 5, 6, 8, 12, 14, 15, 19, 21, 24, 26, 29, 31, 255},
    {3, 4, 5, 8, 13, 16, 18, 19, 23, 25, 28, 30, 33, 36, 255},
    {3, 5, 8, 11, 15, 20, 21, 23, 27, 29, 32, 34, 38, 41, 255},
    {3, 7, 10, 15, 18, 25, 26, 27, 32, 34, 39, 40, 45, 51, 255},
};

// [width code - 1][nss - 1][mcs]; codes 4 and 5 are typed twice on purpose.
const int kRate[6][4][14] = {
    {{8, 17, 26, 35, 53, 70, 79, 88, 106, 118, 132, 147, 159, 177},
     {16, 34, 52, 70, 106, 140, 158, 176, 212, 236, 264, 294, 318, 354},
     {24, 51, 78, 105, 159, 210, 237, 264, 318, 354, 396, 444, 477, 534},
     {32, 68, 104, 140, 212, 280, 316, 352, 424, 472, 528, 588, 636, 708}},
    {{17, 35, 53, 70, 106, 141, 159, 177, 212, 236, 265, 295, 319, 354},
     {34, 70, 106, 140, 212, 282, 318, 354, 424, 472, 530, 590, 638, 708},
     {51, 105, 159, 210, 318, 423, 477, 531, 636, 708, 795, 885, 957, 1062},
     {68, 140, 212, 280, 424, 564, 636, 708, 848, 944, 1060, 1180, 1276, 1416}},
    {{36, 72, 108, 144, 216, 288, 324, 360, 432, 480, 540, 600, 648, 720},
     {72, 144, 216, 288, 432, 576, 648, 720, 864, 960, 1080, 1200, 1296, 1440},
     {108, 216, 324, 432, 648, 864, 972, 1080, 1296, 1440, 1620, 1800, 1944, 2160},
     {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880}},
    {{72, 144, 216, 288, 432, 576, 648, 720, 864, 960, 1080, 1200, 1296, 1440},
     {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
     {216, 432, 648, 864, 1296, 1728, 1944, 2160, 2592, 2880, 3240, 3600, 3888, 4320},
     {288, 576, 864, 1152, 1728, 2304, 2592, 2880, 3456, 3840, 4320, 4800, 5184, 5760}},
    {{72, 144, 216, 288, 432, 576, 648, 720, 864, 960, 1080, 1200, 1296, 1440},
     {144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
     {216, 432, 648, 864, 1296, 1728, 1944, 2160, 2592, 2880, 3240, 3600, 3888, 4320},
     {288, 576, 864, 1152, 1728, 2304, 2592, 2880, 3456, 3840, 4320, 4800, 5184, 5760}},
    {{144, 288, 432, 576, 864, 1152, 1296, 1440, 1728, 1920, 2160, 2400, 2592, 2880},
     {288, 576, 864, 1152, 1728, 2304, 2592, 2880, 3456, 3840, 4320, 4800, 5184, 5760},
     {432, 864, 1296, 1728, 2592, 3456, 3888, 4320, 5184, 5760, 6480, 7200, 7776, 8640},
     {576, 1152, 1728, 2304, 3457, 4608, 5184, 5760, 6912, 7680, 8640, 9600, 10368, 11520}},
};

const char *const kPer[14] = {"0.30", "0.25", "0.17", "0.13", "0.17", "0.13", "0.06",
                              "0.05", "0.08", "0.05", "0.06", "0.05", "0.04", "0.05"};

// Last entry (among `n`) whose minimum is at or below `snr`, or -1.
int last_at_or_below(const int *min, int n, int snr)
{
    int last = -1;
    for (int k = 0; k < n; k++)
        if (min[k] <= snr)
            last = k;
    return last;
}

std::string mcs_line(int nss, int snr, int k)
{
    return "mcs table: nss " + std::to_string(nss) + " snr " + std::to_string(snr) +
           " has index " + std::to_string(k) + "\n";
}
std::string width_line(long width, int nss)
{
    return "wc_map_snr_to_phy_rate: chan width is " + std::to_string(width) + " nss is " +
           std::to_string(nss);
}
std::string index_line(int width, int nss, int snr, int i)
{
    return "wc_map_snr_to_phy_rate: rate table: index for chan width " + std::to_string(width) +
           " nss " + std::to_string(nss) + " snr " + std::to_string(snr) + " is " +
           std::to_string(i) + "\n";
}
std::string nss_range_line(int nss)
{
    return "wc_map_snr_to_mcs: nss " + std::to_string(nss) +
           " is outside the mcs table (1 to 4), returning 0\n";
}

std::string show(const std::vector<LogLine> &logs)
{
    std::string s;
    for (const LogLine &l : logs)
        s += "  L" + std::to_string(l.level) + "[" + std::to_string(l.id) + "] " + l.text + "|\n";
    return s;
}

void expect_logs(const std::vector<LogLine> &want)
{
    const std::vector<LogLine> got = fake_logs();
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++)
        same = got[i].id == want[i].id && got[i].level == want[i].level &&
               got[i].text == want[i].text;
    EXPECT_TRUE(same) << "logged:\n" << show(got) << "expected:\n" << show(want);
}

// Every level on for every id, and a clean record, for each test.
class RatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        for (int i = 0; i < DBG_MAX_IDS; i++)
            dbg_level[i] = 3;
    }
    void TearDown() override { SetUp(); }
};

// ---- SNR to MCS ----

struct McsCase {
    uint8_t id;
    int snr;
    uint8_t nss;
    int want;
    std::vector<LogLine> logs;
};

TEST_F(RatesTest, SnrToMcsCases)
{
    const McsCase cases[] = {
        // NSS 0: 0 and nothing logged, whatever the SNR
        {1, -128, 0, 0, {}},
        {1, 0, 0, 0, {}},
        {1, 127, 0, 0, {}},
        // NSS 1 around its edges
        {1, -128, 1, 0, {}},
        {1, -5, 1, 0, {}},
        {1, -4, 1, 0, {{1, 1, mcs_line(1, -4, 0)}}},
        {2, -1, 1, 1, {{2, 1, mcs_line(1, -1, 1)}}},
        {3, 2, 1, 2, {{3, 1, mcs_line(1, 2, 2)}}},
        {4, 30, 1, 12, {{4, 1, mcs_line(1, 30, 12)}}},
        {5, 31, 1, 13, {{5, 1, mcs_line(1, 31, 13)}}},
        {0, 127, 1, 13, {{0, 1, mcs_line(1, 127, 13)}}},
        // NSS 2 and 3: entry 0 at 0 and 1 dB
        {1, -1, 2, 0, {}},
        {1, 0, 2, 0, {{1, 1, mcs_line(2, 0, 0)}}},
        {1, 0, 3, 0, {}},
        {1, 1, 3, 0, {{1, 1, mcs_line(3, 1, 0)}}},
        {1, 40, 3, 12, {{1, 1, mcs_line(3, 40, 12)}}},
        // NSS 4 at the top
        {4, 50, 4, 12, {{4, 1, mcs_line(4, 50, 12)}}},
        {4, 51, 4, 13, {{4, 1, mcs_line(4, 51, 13)}}},
        // the caller's id is the line's id, even one past the services
        {9, 8, 2, 3, {{9, 1, mcs_line(2, 8, 3)}}},
        // outside the table: 0 and one failure line, nothing read
        {2, 10, 5, 0, {{2, 0, nss_range_line(5)}}},
        {3, -128, 255, 0, {{3, 0, nss_range_line(255)}}},
    };
    for (const McsCase &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " snr " + std::to_string(c.snr) + " nss " +
                     std::to_string(c.nss));
        fake_reset();
        EXPECT_EQ(wc_map_snr_to_mcs(c.id, static_cast<int8_t>(c.snr), c.nss), c.want);
        expect_logs(c.logs);
    }
}

// ---- SNR to PHY rate ----

struct RateCase {
    uint8_t id;
    int snr;
    uint8_t nss;
    uint32_t width;
    int want;
    int index; // index line expected with this entry, -1 for none
    bool fails; // level-0 width/NSS line expected
};

TEST_F(RatesTest, SnrToPhyRateCases)
{
    const RateCase cases[] = {
        {1, 20, 2, 3, 720, 7, false},
        // width 1, NSS 1 around entry 0 and the top
        {1, 2, 1, 1, 8, -1, false},
        {1, 3, 1, 1, 8, 0, false},
        {2, 30, 1, 1, 159, 12, false},
        {2, 31, 1, 1, 177, 13, false},
        // negative SNRs lie below every (unsigned) minimum
        {3, -20, 1, 2, 17, -1, false},
        {3, -1, 4, 6, 576, -1, false},
        {3, -128, 4, 6, 576, -1, false},
        // irregular cells
        {4, 127, 4, 6, 11520, 13, false},
        {4, 18, 4, 6, 3457, 4, false},
        {4, 17, 4, 6, 2304, 3, false},
        {5, 41, 3, 1, 534, 13, false},
        {5, 40, 3, 1, 477, 12, false},
        {5, 34, 3, 1, 444, 11, false},
        // codes 4 and 5 are the same block
        {0, 15, 2, 4, 864, 4, false},
        {0, 15, 2, 5, 864, 4, false},
        // rows that do not exist: 0 after the level-0 line
        {1, 20, 0, 3, 0, -1, true},
        {2, 20, 2, 0, 0, -1, true},
        {2, 20, 0, 0, 0, -1, true},
        {3, 20, 1, 7, 0, -1, true},
        {3, 20, 1, 0xffffffffu, 0, -1, true},
        {4, 20, 5, 1, 0, -1, true},
        {4, 20, 255, 6, 0, -1, true},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " snr " + std::to_string(c.snr) + " nss " +
                     std::to_string(c.nss) + " width " + std::to_string(c.width));
        fake_reset();
        EXPECT_EQ(wc_map_snr_to_phy_rate(c.id, static_cast<int8_t>(c.snr), c.nss, c.width),
                  c.want);
        // "%d" prints the 32-bit width as a signed number
        const std::string wl = width_line(static_cast<int32_t>(c.width), c.nss);
        std::vector<LogLine> want = {{c.id, 3, wl}};
        if (c.fails)
            want.push_back({c.id, 0, wl});
        if (c.index >= 0)
            want.push_back({c.id, 2, index_line(static_cast<int>(c.width), c.nss, c.snr, c.index)});
        expect_logs(want);
    }
}

// The inline level test uses the caller's id: a service with its levels
// off logs nothing, another service still logs, and failures (level 0)
// pass a threshold of 0.
TEST_F(RatesTest, LevelsFollowTheCallersId)
{
    dbg_level[2] = -1;
    EXPECT_EQ(wc_map_snr_to_mcs(2, 20, 1), 8);
    EXPECT_EQ(wc_map_snr_to_phy_rate(2, 20, 2, 3), 720);
    EXPECT_EQ(wc_map_snr_to_phy_rate(2, 20, 0, 3), 0);
    EXPECT_EQ(wc_map_snr_to_mcs(2, 20, 9), 0);
    expect_logs({});

    dbg_level[4] = 0;
    EXPECT_EQ(wc_map_snr_to_mcs(4, 20, 1), 8);
    EXPECT_EQ(wc_map_snr_to_phy_rate(4, 20, 2, 3), 720);
    EXPECT_EQ(wc_map_snr_to_phy_rate(4, 20, 0, 3), 0);
    EXPECT_EQ(wc_map_snr_to_mcs(4, 20, 9), 0);
    expect_logs({{4, 0, width_line(3, 0)}, {4, 0, nss_range_line(9)}});

    fake_reset();
    dbg_level[3] = 1;
    EXPECT_EQ(wc_map_snr_to_mcs(3, 20, 1), 8);
    EXPECT_EQ(wc_map_snr_to_phy_rate(3, 20, 2, 3), 720);
    expect_logs({{3, 1, mcs_line(1, 20, 8)}});

    fake_reset();
    dbg_level[5] = 2;
    EXPECT_EQ(wc_map_snr_to_phy_rate(5, 20, 2, 3), 720);
    expect_logs({{5, 2, index_line(3, 2, 20, 7)}});
}

// Every NSS, width and 8-bit SNR against the published rows: the result
// is that of the last entry at or below the SNR (entry 0 below them all),
// and the index line appears exactly when the SNR reaches entry 0.
TEST_F(RatesTest, ExhaustiveAgainstPublishedRows)
{
    for (int nss = 1; nss <= 4; nss++) {
        for (int snr = -128; snr <= 127; snr++) {
            fake_reset();
            const int k = last_at_or_below(kMcsMin[nss - 1], 14, snr);
            const uint8_t got = wc_map_snr_to_mcs(1, static_cast<int8_t>(snr), static_cast<uint8_t>(nss));
            ASSERT_EQ(got, k < 0 ? 0 : k) << "nss " << nss << " snr " << snr;
            std::vector<LogLine> want;
            if (k >= 0)
                want.push_back({1, 1, mcs_line(nss, snr, k)});
            expect_logs(want);

            for (int width = 1; width <= 6; width++) {
                fake_reset();
                const int i = last_at_or_below(kRateMin[nss - 1], 14, snr);
                const uint16_t rate = wc_map_snr_to_phy_rate(2, static_cast<int8_t>(snr),
                                                             static_cast<uint8_t>(nss), width);
                ASSERT_EQ(rate, kRate[width - 1][nss - 1][i < 0 ? 0 : i])
                    << "width " << width << " nss " << nss << " snr " << snr;
                std::vector<LogLine> lines = {{2, 3, width_line(width, nss)}};
                if (i >= 0)
                    lines.push_back({2, 2, index_line(width, nss, snr, i)});
                expect_logs(lines);
            }
        }
    }
}

// ---- exported layout: plug-ins read the bytes in place ----

// A 16-bit field as a plug-in reads it in place: in the CPU's byte order
// (little-endian on x86-64, ARM and mipsel; big-endian on mips).
uint16_t u16_at(const unsigned char *p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TEST_F(RatesTest, McsAndRateTableBytes)
{
    ASSERT_EQ(sizeof snr_to_mcs_table, 112u);
    ASSERT_EQ(sizeof snr_to_phy_rate_table, 1440u);
    ASSERT_EQ(sizeof wc_mcs_to_per_table, 56u);

    const auto *m = reinterpret_cast<const unsigned char *>(snr_to_mcs_table);
    for (int n = 0; n < 4; n++)
        for (int k = 0; k < 14; k++) {
            const unsigned char *e = m + n * 28 + 2 * k;
            EXPECT_EQ(static_cast<int8_t>(e[0]), kMcsMin[n][k]) << "nss " << n + 1 << " entry " << k;
            EXPECT_EQ(e[1], k);
        }

    const auto *r = reinterpret_cast<const unsigned char *>(snr_to_phy_rate_table);
    for (int w = 0; w < 6; w++)
        for (int n = 0; n < 4; n++)
            for (int i = 0; i < 15; i++) {
                const unsigned char *e = r + w * 240 + n * 60 + 4 * i;
                SCOPED_TRACE("width " + std::to_string(w + 1) + " nss " + std::to_string(n + 1) +
                             " entry " + std::to_string(i));
                EXPECT_EQ(e[0], kRateMin[n][i]);
                EXPECT_EQ(e[1], 0);
                EXPECT_EQ(u16_at(e + 2), kRate[w][n][i < 14 ? i : 13]);
            }

    for (int k = 0; k < 14; k++) {
        float want = std::strtof(kPer[k], nullptr);
        EXPECT_EQ(std::memcmp(&wc_mcs_to_per_table[k], &want, sizeof want), 0) << "mcs " << k;
    }
}

// ---- frequency to band ----

int band_by_ranges(int f)
{
    if (f >= 2412 && f <= 2484)
        return 1;
    if (f >= 5160 && f <= 5885)
        return 2;
    if (f >= 5935 && f <= 7115)
        return 3;
    return 4;
}

TEST_F(RatesTest, BandEdges)
{
    const struct {
        int freq;
        int band;
    } cases[] = {
        {0, 4},    {2411, 4}, {2412, 1}, {2484, 1}, {2485, 4}, {5159, 4},
        {5160, 2}, {5885, 2}, {5886, 4}, {5934, 4}, {5935, 3}, {7115, 3},
        {7116, 4}, {65535, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wc_get_band_from_freq(static_cast<uint16_t>(c.freq)), c.band) << c.freq;
}

TEST_F(RatesTest, BandOfEveryFrequency)
{
    for (int f = 0; f <= 65535; f++)
        ASSERT_EQ(wc_get_band_from_freq(static_cast<uint16_t>(f)), band_by_ranges(f)) << f;
    expect_logs({});
}

// ---- frequency to channel table ----

// IEEE 802.11 20 MHz centre frequencies, by band code.
int ieee_centre_mhz(int band, int chan)
{
    switch (band) {
    case 1:
        return chan == 14 ? 2484 : 2407 + 5 * chan;
    case 2:
        return 5000 + 5 * chan;
    default:
        return chan == 2 ? 5935 : 5950 + 5 * chan;
    }
}

// Channel numbers of each section, in the table's order.
std::vector<int> expected_channels(int band)
{
    std::vector<int> v;
    if (band == 1)
        for (int c = 1; c <= 14; c++)
            v.push_back(c);
    if (band == 2) {
        for (int c = 32; c <= 144; c += 4)
            v.push_back(c);
        for (int c = 149; c <= 177; c += 4)
            v.push_back(c);
    }
    if (band == 3) {
        v.push_back(2);
        for (int c = 1; c <= 233; c += 4)
            v.push_back(c);
    }
    return v;
}

TEST_F(RatesTest, ChannelTable)
{
    ASSERT_EQ(sizeof freq_to_channel_table, 744u);
    const auto *bytes = reinterpret_cast<const unsigned char *>(freq_to_channel_table);
    for (int s = 0; s < 3; s++) {
        const std::vector<int> chans = expected_channels(s + 1);
        for (int j = 0; j < 62; j++) {
            const unsigned char *e = bytes + 4 * (62 * s + j);
            const int freq = u16_at(e), chan = u16_at(e + 2);
            SCOPED_TRACE("section " + std::to_string(s) + " entry " + std::to_string(j));
            if (j >= static_cast<int>(chans.size())) {
                EXPECT_EQ(freq, 0);
                EXPECT_EQ(chan, 0);
                continue;
            }
            EXPECT_EQ(chan, chans[j]);
            EXPECT_EQ(freq, ieee_centre_mhz(s + 1, chan));
            EXPECT_EQ(wc_get_band_from_freq(static_cast<uint16_t>(freq)), s + 1);
            if (j > 0) {
                EXPECT_GT(freq, u16_at(e - 4));
            }
        }
    }
    // entries named for readers that index the table directly
    EXPECT_EQ(freq_to_channel_table[62].freq, 5160);
    EXPECT_EQ(freq_to_channel_table[62].chan, 32);
    EXPECT_EQ(freq_to_channel_table[124].freq, 5935);
    EXPECT_EQ(freq_to_channel_table[124].chan, 2);
    EXPECT_EQ(freq_to_channel_table[183].freq, 7115);
    EXPECT_EQ(freq_to_channel_table[183].chan, 233);
    for (int e : {14, 99, 184})
        EXPECT_EQ(freq_to_channel_table[e].freq + freq_to_channel_table[e].chan, 0) << e;
}

} // namespace
