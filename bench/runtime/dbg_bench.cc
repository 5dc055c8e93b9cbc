// SPDX-License-Identifier: MIT
// Debug log figures, each beside a baseline in the same run:
//   Dbgf at a disabled level, against a plain load and compare of a level;
//   Dbgf enabled from 1, 2 and 6 threads, against write(2) of a
//   preformatted line of the same length from as many threads, to each
//   sink the log writes: WCR_DBG_FILE, here an O_APPEND file or /dev/null,
//   and standard error (/dev/null, as for the daemon started in the
//   foreground by a service manager). Each thread is pinned to a CPU of
//   its own among those the process may use (choose them with taskset).
// The /dev/null figures run first, in a fresh process (this program run
// again with RT_DBG_SINK=null), since the log opens WCR_DBG_FILE once; a
// plain fork would not do: the log takes a forked child for a detached
// daemon and writes to syslog there. Repetitions in random interleaving, medians. After
// the file run, the log file is checked line by line: every line must be
// whole (`torn` 0).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_main.h"
#include "support/clock.h"
#include "platform/dbg.h"

namespace {

std::string g_log = "/tmp/rt_bench_dbg_" + std::to_string(getpid()) + ".log";
std::string g_base = "/tmp/rt_bench_base_" + std::to_string(getpid()) + ".log";
std::string g_sink; // where the lines go: g_log or /dev/null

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

// Raw write(2) of the line to the same sinks: the log's file (a file of
// its own here, so that the check below reads Dbgf's lines only) and
// standard error.
void BM_Write(benchmark::State &state)
{
    static int fd = -1;
    wct::pin_nth(state.thread_index());
    if (state.thread_index() == 0) {
        const bool null = g_sink == "/dev/null";
        fd = open(null ? "/dev/null" : g_base.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | (null ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
    }
    for (auto _ : state) {
        ssize_t w = write(fd, kBaseLine, sizeof kBaseLine - 1);
        ssize_t e = write(2, kBaseLine, sizeof kBaseLine - 1);
        benchmark::DoNotOptimize(w + e);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        close(fd);
        unlink(g_base.c_str());
    }
}

void BM_Dbgf(benchmark::State &state)
{
    dbg_options opt = {"PMLO", "RT_BENCH_LEVELS"};
    dbgInit1(1, &opt);
    wct::pin_nth(state.thread_index());
    int t = state.thread_index();
    int i = 0;
    for (auto _ : state)
        Dbgf(nullptr, 1, 2, "%s : %d : event %06d from thread %d", "bench_fn", 123, ++i, t);
    state.SetItemsProcessed(state.iterations());
}

void register_all(const char *sink_name)
{
    for (int threads : {1, 2, 6}) {
        std::string n = std::string("/") + sink_name;
        benchmark::RegisterBenchmark(("BM_Write" + n).c_str(), BM_Write)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Dbgf" + n).c_str(), BM_Dbgf)->Threads(threads)->UseRealTime();
    }
}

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
    // The lines also go to standard error in the foreground: to /dev/null,
    // off the terminal.
    int devnull = open("/dev/null", O_WRONLY);
    int saved = dup(2);
    dup2(devnull, 2);
    setenv("RT_BENCH_LEVELS", "WC=1,PMLO=3", 1);
    const char *sink = getenv("RT_DBG_SINK");
    if (sink && strcmp(sink, "null") == 0) {
        g_sink = "/dev/null";
        setenv("WCR_DBG_FILE", g_sink.c_str(), 1);
        register_all("null");
        return wcbench::run_main(argc, argv, 5);
    }
    setenv("RT_DBG_SINK", "null", 1);
    fflush(stdout);
    pid_t child;
    extern char **environ;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        fprintf(stderr, "rt_dbg_bench: cannot run the /dev/null figures\n");
        return 1;
    }
    int st;
    if (waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "rt_dbg_bench: the /dev/null run failed\n");
        return 1;
    }
    unsetenv("RT_DBG_SINK");
    g_sink = g_log;
    setenv("WCR_DBG_FILE", g_sink.c_str(), 1);
    benchmark::RegisterBenchmark("BM_Disabled_PlainLoadCompare", BM_Disabled_PlainLoadCompare);
    benchmark::RegisterBenchmark("BM_Disabled_Dbgf", BM_Disabled_Dbgf);
    register_all("file");
    int rc = wcbench::run_main(argc, argv, 5);
    dup2(saved, 2);
    long total = 0;
    long bad = torn_lines(&total);
    printf("log check: %ld lines, %ld torn\n", total, bad);
    unlink(g_log.c_str());
    return rc != 0 || bad != 0;
}
