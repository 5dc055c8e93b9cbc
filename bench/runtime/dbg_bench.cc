// Debug log figures, each beside a baseline:
//   Dbgf at a disabled level, against a plain load and compare of a level;
//   Dbgf enabled into WCR_DBG_FILE from 6 threads, against write(2) of a
//   preformatted line of the same length into an O_APPEND file from 6
//   threads. After the run, the log file is checked line by line: the
//   counter `torn_lines` must be 0.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_main.h"
#include "platform/dbg.h"

namespace {

std::string g_log = "/tmp/rt_bench_dbg_" + std::to_string(getpid()) + ".log";
std::string g_base = "/tmp/rt_bench_base_" + std::to_string(getpid()) + ".log";

const int g_env = [] {
    setenv("WCR_DBG_FILE", g_log.c_str(), 1);
    setenv("RT_BENCH_LEVELS", "WC=1,PMLO=3", 1);
    return 0;
}();

volatile int g_plain_level = 1;

void BM_Disabled_PlainLoadCompare(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        if (3 <= g_plain_level)
            benchmark::DoNotOptimize(++i);
        benchmark::ClobberMemory();
    }
}

void BM_Disabled_Dbgf(benchmark::State &state)
{
    dbg_options opt = {"WC", "RT_BENCH_LEVELS"};
    dbgInit1(0, &opt);
    dbg_module *h = dbgModuleFind(0, "wc_main");
    int i = 0;
    for (auto _ : state) {
        Dbgf(h, 0, 3, "%s : %d : trace %d", "bench", __LINE__, ++i);
        benchmark::ClobberMemory();
    }
}

// A line as long as the ones Dbgf writes below.
constexpr const char kBaseLine[] =
    "2024-01-01 00:00:00.000 PMLO[1] L2: bench_fn : 123 : event 123456 from thread 1\n";

void BM_File6_WriteBaseline(benchmark::State &state)
{
    static int fd = -1;
    if (state.thread_index() == 0)
        fd = open(g_base.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (auto _ : state) {
        ssize_t w = write(fd, kBaseLine, sizeof kBaseLine - 1);
        benchmark::DoNotOptimize(w);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        close(fd);
        unlink(g_base.c_str());
    }
}

void BM_File6_Dbgf(benchmark::State &state)
{
    dbg_options opt = {"PMLO", "RT_BENCH_LEVELS"};
    dbgInit1(1, &opt);
    int t = state.thread_index();
    int i = 0;
    for (auto _ : state)
        Dbgf(nullptr, 1, 2, "%s : %d : event %06d from thread %d", "bench_fn", 123, ++i, t);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Disabled_PlainLoadCompare);
BENCHMARK(BM_Disabled_Dbgf);
BENCHMARK(BM_File6_WriteBaseline)->Threads(6)->UseRealTime();
BENCHMARK(BM_File6_Dbgf)->Threads(6)->UseRealTime();

// Every line of the log must be whole: prefix, text, one newline.
long torn_lines(long *total)
{
    std::ifstream f(g_log);
    std::string l;
    long bad = 0;
    *total = 0;
    while (std::getline(f, l)) {
        ++*total;
        unsigned ev, th;
        int used = 0;
        size_t p = l.find("PMLO[1] L2: bench_fn : 123 : event ");
        if (l.size() < 24 || l[4] != '-' || l[19] != '.' || p != 24 ||
            sscanf(l.c_str() + p + 35, "%06u from thread %u%n", &ev, &th, &used) != 2 ||
            (size_t)used != l.size() - p - 35)
            ++bad;
    }
    return bad;
}

}  // namespace

int main(int argc, char **argv)
{
    // The lines also go to standard error in the foreground: keep them off
    // the terminal.
    int devnull = open("/dev/null", O_WRONLY);
    int saved = dup(2);
    dup2(devnull, 2);
    int rc = rt_bench::run_main(argc, argv, 5);
    dup2(saved, 2);
    long total = 0;
    long bad = torn_lines(&total);
    printf("log check: %ld lines, %ld torn\n", total, bad);
    unlink(g_log.c_str());
    return rc != 0 || bad != 0;
}
