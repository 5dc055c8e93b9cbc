// SPDX-License-Identifier: MIT
// The debug log for the benchmark: every level off, and a count of the
// lines that get through anyway. A shared object of its own, as the real
// log is, so the lookups reach dbg_level through the GOT as in the daemon.
#include "platform/dbg.h"

#define BENCH_API __attribute__((visibility("default")))

extern "C" {

BENCH_API volatile int dbg_level[DBG_MAX_IDS] = {-1, -1, -1, -1, -1, -1, -1};

static unsigned long lines_written;

BENCH_API void(Dbgf)(dbg_module *, int, int, const char *, ...)
{
    __atomic_fetch_add(&lines_written, 1, __ATOMIC_RELAXED);
}

BENCH_API unsigned long bench_dbg_lines(void)
{
    return __atomic_load_n(&lines_written, __ATOMIC_RELAXED);
}

} // extern "C"
