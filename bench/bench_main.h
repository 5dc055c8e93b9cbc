// SPDX-License-Identifier: MIT
// Shared main of the Google Benchmark programs: unless told otherwise, every
// figure is repeated with its baseline in random interleaving and reported
// as median (and mean, stddev) over the repetitions; a reporter keeps the
// medians for the summary a program prints beside its baselines.
#ifndef BENCH_BENCH_MAIN_H
#define BENCH_BENCH_MAIN_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace wcbench {

// The median of a benchmark's repetitions (or its single run): real time
// per iteration in nanoseconds, and its counters.
struct Median {
    double real_ns = 0;
    std::map<std::string, double> counters;
};

// Console output as usual, and the medians by name ("BM_X" or "BM_X/64").
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Median> median;

    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const bool is_median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!is_median && !single)
                continue;
            std::string key = r.run_name.function_name;
            if (!r.run_name.args.empty())
                key += "/" + r.run_name.args;
            Median &m = median[key];
            m.real_ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto &[name, c] : r.counters)
                m.counters[name] = c.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the benchmarks; without arguments `repetitions` repetitions each in
// random interleaving, aggregates only. Returns 1 on an unknown argument.
inline int run_main(int argc, char **argv, int repetitions,
                    benchmark::BenchmarkReporter *reporter = nullptr)
{
    std::vector<std::string> args(argv, argv + argc);
    if (argc == 1) {
        args.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
        args.push_back("--benchmark_enable_random_interleaving=true");
        args.push_back("--benchmark_report_aggregates_only=true");
    }
    std::vector<char *> av;
    for (auto &a : args)
        av.push_back(a.data());
    int ac = (int)av.size();
    av.push_back(nullptr);
    benchmark::Initialize(&ac, av.data());
    if (benchmark::ReportUnrecognizedArguments(ac, av.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace wcbench

#endif
