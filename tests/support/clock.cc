// SPDX-License-Identifier: MIT
#include "support/clock.h"

#include <time.h>

#include <algorithm>

namespace wct {

// Reads the clocks with clock_gettime and places threads with the scheduler's affinity calls.
// pick_cpus, pin_nth and pin_first start from allowed_cpus, which reads the calling thread's
// current mask. Pinning narrows that mask to one CPU, so a later call on the same thread sees only
// that one: choose the CPUs before pinning.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

int64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // The values 4, 1, 3, 2 sort to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5; 5, 1, 3 gives v[1] = 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all))
            cpus.push_back(c);
    return cpus;
}

Cpus pick_cpus()
{
    Cpus c;
    std::vector<int> cpus = allowed_cpus();
    if (cpus.empty())
        return c;
    c.client = cpus[0];
    c.server = cpus.size() > 1 ? cpus[1] : cpus[0];
    return c;
}

void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

void pin_nth(int k)
{
    std::vector<int> cpus = allowed_cpus();
    // With CPUs 2, 5 and 7 allowed, k = 4 takes index 4 % 3 = 1, CPU 5.
    if (cpus.size() >= 2)
        pin_to(cpus[(size_t)k % cpus.size()]);
}

bool pin_first(cpu_set_t *rest)
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2)
        return false;
    cpu_set_t others;
    CPU_ZERO(&others);
    for (size_t i = 1; i < cpus.size(); i++)
        CPU_SET(cpus[i], &others);
    cpu_set_t me;
    CPU_ZERO(&me);
    CPU_SET(cpus[0], &me);
    // *rest is written only once the pin has succeeded.
    if (sched_setaffinity(0, sizeof me, &me) != 0)
        return false;
    *rest = others;
    return true;
}

}  // namespace wct
