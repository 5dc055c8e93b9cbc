// SPDX-License-Identifier: MIT
// Link-rate lookups as a plug-in calls them: through the PLT into a shared
// object that holds the lookups, with every log level off. Each figure is
// printed beside a same-run baseline, a direct-indexed 256-entry table load
// behind an exported function called the same way. Arguments vary from
// call to call (random SNR, NSS, width code, service id and frequency), so
// that branch prediction does not flatter either side.
//
// Without arguments: 15 repetitions, randomly interleaved, medians
// reported (with any argument, Google Benchmark's own defaults); the thread
// is pinned to the CPU it starts on.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "wlcoord/rates.h"

extern "C" {
uint8_t bench_direct_load(uint8_t i);
void bench_direct_init(void);
unsigned long bench_dbg_lines(void);
uint8_t bench_scan_mcs(uint8_t id, int8_t snr, uint8_t nss);
}

namespace {

struct Arg {
    uint8_t id;
    int8_t snr;
    uint8_t nss;
    uint8_t width;
    uint16_t freq;
};

constexpr size_t kCalls = 4096; // a power of two, within the L1 cache

const std::vector<Arg> &args()
{
    static const std::vector<Arg> a = [] {
        std::mt19937 rng(20240611);
        std::uniform_int_distribution<int> snr(-128, 127), nss(1, 4), width(1, 6), id(1, 5);
        std::uniform_int_distribution<int> kind(0, 3), any(0, 65535);
        std::uniform_int_distribution<int> f2(2412, 2484), f5(5160, 5885), f6(5935, 7115);
        std::vector<Arg> v(kCalls);
        for (Arg &x : v) {
            x.id = static_cast<uint8_t>(id(rng));
            x.snr = static_cast<int8_t>(snr(rng));
            x.nss = static_cast<uint8_t>(nss(rng));
            x.width = static_cast<uint8_t>(width(rng));
            const int k = kind(rng);
            x.freq = static_cast<uint16_t>(k == 0 ? f2(rng) : k == 1 ? f5(rng) : k == 2 ? f6(rng) : any(rng));
        }
        return v;
    }();
    return a;
}

void per_call(benchmark::State &state)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
}

void BM_direct_load_baseline(benchmark::State &state)
{
    const Arg *a = args().data();
    unsigned sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCalls; i++)
            sum += bench_direct_load(static_cast<uint8_t>(a[i].snr));
        benchmark::DoNotOptimize(sum);
    }
    per_call(state);
}

void BM_wc_map_snr_to_mcs(benchmark::State &state)
{
    const Arg *a = args().data();
    unsigned sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCalls; i++)
            sum += wc_map_snr_to_mcs(a[i].id, a[i].snr, a[i].nss);
        benchmark::DoNotOptimize(sum);
    }
    per_call(state);
}

// The row scan that the index tables replace, for comparison.
void BM_scan_snr_to_mcs_reference(benchmark::State &state)
{
    const Arg *a = args().data();
    unsigned sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCalls; i++)
            sum += bench_scan_mcs(a[i].id, a[i].snr, a[i].nss);
        benchmark::DoNotOptimize(sum);
    }
    per_call(state);
}

void BM_wc_map_snr_to_phy_rate(benchmark::State &state)
{
    const Arg *a = args().data();
    unsigned sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCalls; i++)
            sum += wc_map_snr_to_phy_rate(a[i].id, a[i].snr, a[i].nss, a[i].width);
        benchmark::DoNotOptimize(sum);
    }
    per_call(state);
}

void BM_wc_get_band_from_freq(benchmark::State &state)
{
    const Arg *a = args().data();
    unsigned sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCalls; i++)
            sum += wc_get_band_from_freq(a[i].freq);
        benchmark::DoNotOptimize(sum);
    }
    per_call(state);
}

BENCHMARK(BM_direct_load_baseline);
BENCHMARK(BM_wc_map_snr_to_mcs);
BENCHMARK(BM_scan_snr_to_mcs_reference);
BENCHMARK(BM_wc_map_snr_to_phy_rate);
BENCHMARK(BM_wc_get_band_from_freq);


void pin_to_current_cpu()
{
    const int cpu = sched_getcpu();
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        std::fprintf(stderr, "bench_rates: could not pin to cpu %d, running unpinned\n", cpu);
}

} // namespace

int main(int argc, char **argv)
{
    pin_to_current_cpu();
    bench_direct_init();
    args();

    wcbench::MedianReporter rep;
    if (wcbench::run_main(argc, argv, 15, &rep) != 0)
        return 1;

    const auto base = rep.median.find("BM_direct_load_baseline");
    if (base == rep.median.end() || base->second.real_ns <= 0)
        return 0;
    const double base_ns = base->second.real_ns / kCalls;
    std::printf("\nmedian ns per call, beside the direct 256-entry load through the PLT (%.2f ns):\n",
                base_ns);
    for (const auto &[name, m] : rep.median)
        if (name != base->first)
            std::printf("  %-28s %6.2f ns  %5.2fx baseline\n", name.c_str() + 3, m.real_ns / kCalls,
                        m.real_ns / kCalls / base_ns);
    std::printf("log lines written with levels off: %lu\n", bench_dbg_lines());
    return 0;
}
