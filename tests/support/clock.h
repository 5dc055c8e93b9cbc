// SPDX-License-Identifier: MIT
// Clocks, medians and CPU placement of the tests and benchmarks.
#pragma once

#include <sched.h>
#include <stdint.h>

#include <vector>

namespace wct {

// CLOCK_MONOTONIC in milliseconds (64-bit: a 32-bit long overflows after
// 24.8 days of uptime) and in microseconds.
int64_t now_ms();
double now_us();
// CLOCK_REALTIME in milliseconds: the clock of the daemon's log stamps.
int64_t wall_ms();

// The median of `v` (the mean of the middle two for an even count); 0 when
// empty.
double median(std::vector<double> v);

// The CPUs the process may use, in order; empty when the set cannot be
// read.
std::vector<int> allowed_cpus();

// Placement of a benchmark: the client side (the benchmark's own thread) on
// one CPU, the serving side on another, both taken from the CPUs the process
// may use (run it under taskset to choose them). `server` is `client` when
// only one CPU is allowed; both are -1 when the set cannot be read.
struct Cpus {
    int client = -1, server = -1;
};
Cpus pick_cpus();

// Pins the calling thread (and what it creates or execs from then on) to
// `cpu`; nothing for -1.
void pin_to(int cpu);

// Pins the calling thread to the `k`-th of the CPUs the process may use
// (modulo their count); nothing with fewer than two.
void pin_nth(int k);

// Splits the CPUs the process may use: the calling thread on the first,
// the others into *rest (for the processes it starts). False, and nothing
// changed, with fewer than two CPUs.
bool pin_first(cpu_set_t *rest);

}  // namespace wct
