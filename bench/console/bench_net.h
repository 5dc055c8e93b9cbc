// SPDX-License-Identifier: MIT
// The alternating interleave of the console benchmarks; their clients,
// echo baseline, clock, median and placement are tests/support's.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (_GNU_SOURCE)

#include <vector>

#include "support/clock.h"
#include "support/echo.h"
#include "support/shell_client.h"

namespace bench_net {

using wct::median;
using wct::now_us;

// Times `a` and `b` in turn, iteration by iteration, the first of the pair
// alternating (even iterations start with `a`, odd ones with `b`), so that
// neither side always runs in the other's wake.
template <typename A, typename B>
bool alternate(benchmark::State &state, A a, B b, std::vector<double> *a_us,
               std::vector<double> *b_us)
{
    size_t i = 0;
    for (auto _ : state) {
        bool first_a = i++ % 2 == 0;
        double t0 = now_us();
        bool ok1 = first_a ? a() : b();
        double t1 = now_us();
        bool ok2 = first_a ? b() : a();
        double t2 = now_us();
        if (!ok1 || !ok2) {
            state.SkipWithError("a round failed");
            return false;
        }
        (first_a ? a_us : b_us)->push_back(t1 - t0);
        (first_a ? b_us : a_us)->push_back(t2 - t1);
    }
    return true;
}

// The medians, in microseconds, of `measured` and `baseline` timed with
// alternate(); false (and the run marked failed) when either fails.
template <typename Base, typename Measured>
bool interleave(benchmark::State &state, Base baseline, Measured measured, double *measured_us,
                double *baseline_us)
{
    std::vector<double> m, b;
    if (!alternate(state, measured, baseline, &m, &b))
        return false;
    *measured_us = median(m);
    *baseline_us = median(b);
    return true;
}

// Spawns argv with standard output and error on /dev/null and waits; true
// when it exited with status 0.
inline bool spawn_wait(const std::vector<const char *> &argv)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> av;
    for (const char *a : argv)
        av.push_back(const_cast<char *>(a));
    av.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace bench_net
