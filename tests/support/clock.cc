// SPDX-License-Identifier: MIT
#include "support/clock.h"

#include <time.h>

#include <algorithm>

namespace wct {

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

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Cpus pick_cpus()
{
    Cpus c;
    cpu_set_t cur;
    if (sched_getaffinity(0, sizeof cur, &cur) != 0)
        return c;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &cur)) {
            if (c.client < 0)
                c.client = i;
            else if (c.server < 0)
                c.server = i;
        }
    if (c.server < 0)
        c.server = c.client;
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

bool pin_first(cpu_set_t *rest)
{
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
        return false;
    int first = -1;
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) {
            if (first < 0)
                first = c;
            else
                CPU_SET(c, &others);
        }
    cpu_set_t me;
    CPU_ZERO(&me);
    CPU_SET(first, &me);
    if (sched_setaffinity(0, sizeof me, &me) != 0)
        return false;
    *rest = others;
    return true;
}

}  // namespace wct
