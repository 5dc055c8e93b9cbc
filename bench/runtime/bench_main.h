// SPDX-License-Identifier: MIT
// Shared main of the runtime benchmarks: unless told otherwise, every figure
// is repeated with its baseline in random interleaving and reported as
// median (and mean, stddev) over the repetitions.
#ifndef BENCH_RUNTIME_BENCH_MAIN_H
#define BENCH_RUNTIME_BENCH_MAIN_H

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <vector>

namespace rt_bench {

// Pins the calling thread to `cpu` modulo the CPUs it may use; a machine
// with one CPU leaves it unpinned.
inline void pin(int cpu)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed))
            cpus.push_back(i);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[(size_t)cpu % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

inline int run_main(int argc, char **argv, int repetitions)
{
    std::vector<std::string> args(argv, argv + argc);
    bool custom = argc > 1;
    if (!custom) {
        args.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
        args.push_back("--benchmark_enable_random_interleaving=true");
        args.push_back("--benchmark_report_aggregates_only=true");
    }
    std::vector<char *> av;
    for (auto &a : args)
        av.push_back(a.data());
    int ac = (int)av.size();
    benchmark::Initialize(&ac, av.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace rt_bench

#endif
