// SPDX-License-Identifier: MIT
// A log storm as a plug-in makes it: a loop calling wc_map_snr_to_mcs and
// wc_get_wiphy_from_index (both write a level-1 line on most calls) with
// the daemon detached and logging to syslog, at the default level 1,
// beside the same loop at level 0 and with logging off (level -1).
//
// The listener is a datagram socket bound on /dev/log in a mount namespace
// of the benchmark's own (a tmpfs over /dev), read by a thread of its own,
// so that the figures include every datagram the log sends. The process
// forks first, as daemon(0,0) does: the child is the detached daemon.
//
// Figures: median ns per call over the repetitions (each side once per
// repetition, the order rotating), the lines that reached the listener,
// and the suppression notes, which arrive once the limit's interval has
// passed. Options: --calls N (default 1000000), --reps R (default 7); the
// limit is the log's own, WCR_DBG_RATELIMIT (default 5000,10), so a run
// lasts at least its interval.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbg.h"
#include "wlcoord/rates.h"
#include "wlcoord/state.h"

extern "C" void bench_state_setup(void);

namespace {

struct Arg {
    uint8_t id;
    int8_t snr;
    uint8_t nss;
};

constexpr size_t kArgs = 4096;

// The listener: counts what arrives, keeps the suppression notes.
struct Listener {
    int fd = -1;
    int stop = -1;
    std::atomic<unsigned long> lines{0};
    std::vector<std::string> notes;  // read after the thread ended
    unsigned long dropped = 0;       // told by "dbg: N log lines dropped"
    std::thread reader;

    void take(const char *buf, ssize_t n)
    {
        lines.fetch_add(1, std::memory_order_relaxed);
        std::string m(buf, (size_t)n);
        if (getenv("BENCH_LOGSTORM_SHOW"))
            fprintf(stderr, "%s\n", m.c_str());
        if (m.find("similar lines suppressed") != std::string::npos)
            notes.push_back(m);
        size_t at = m.find("L0: dbg: ");
        if (at != std::string::npos && m.find(" log lines dropped") != std::string::npos)
            dropped += strtoul(m.c_str() + at + 9, nullptr, 10);
    }

    void run()
    {
        char buf[2048];
        ssize_t n;
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[0].revents & POLLIN) {
                if ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    take(buf, n);
                continue;
            }
            if (p[1].revents & POLLIN) {
                // Every datagram sent before the stop is queued already.
                while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    take(buf, n);
                return;
            }
        }
    }
};

// /dev/log of a namespace of our own; false (with a line) when that cannot
// be had, e.g. without root.
bool own_dev_log()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k") != 0) {
        fprintf(stderr, "bench_logstorm: no mount namespace of its own (%s)\n", strerror(errno));
        return false;
    }
    return true;
}

int bind_listener(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    unlink(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "bench_logstorm: cannot bind %s: %s\n", path, strerror(errno));
        return -1;
    }
    int big = 4 << 20;  // a syslog daemon that keeps up
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

void set_levels(int level)
{
    for (int i = 0; i < DBG_MAX_IDS; ++i)
        __atomic_store_n(&dbg_level[i], level, __ATOMIC_RELAXED);
}

double loop_ns_per_call(const std::vector<Arg> &a, size_t calls)
{
    unsigned sum = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) {
        const Arg &x = a[i & (kArgs - 1)];
        sum += wc_map_snr_to_mcs(x.id, x.snr, x.nss);
        sum += wc_get_wiphy_from_index(0) != nullptr;
    }
    auto t1 = std::chrono::steady_clock::now();
    __asm__ volatile("" : : "r"(sum));
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * (double)calls);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int run(size_t calls, int reps, const char *path)
{
    Listener l;
    l.fd = bind_listener(path);
    l.stop = eventfd(0, EFD_CLOEXEC);
    if (l.fd < 0 || l.stop < 0)
        return 1;
    l.reader = std::thread([&l] { l.run(); });

    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        fprintf(stderr, "bench_logstorm: running unpinned\n");

    // The daemon's modules, so that each id's lines carry its name.
    static const dbg_options opts[] = {{"WC", "WCR_DBG_LEVELS"},          {"PMLO", "WCR_DBG_LEVELS"},
                                       {"DETSCHED", "WCR_DBG_LEVELS"},    {"ERP_SERVICE", "WCR_DBG_LEVELS"},
                                       {"ADMCTRL", "WCR_DBG_LEVELS"},     {"ENERGYSVC", "WCR_DBG_LEVELS"}};
    for (int i = 0; i < 6; ++i)
        dbgInit1(i, &opts[i]);
    bench_state_setup();
    const int default_level = dbg_level[0];

    std::vector<Arg> a(kArgs);
    std::mt19937 rng(20241224);
    std::uniform_int_distribution<int> snr(-20, 60), nss(1, 4), id(1, 5);
    for (Arg &x : a)
        x = Arg{(uint8_t)id(rng), (int8_t)snr(rng), (uint8_t)nss(rng)};

    const auto start = std::chrono::steady_clock::now();
    const int levels[3] = {default_level, 0, -1};
    std::vector<double> ns[3];
    for (int r = 0; r < reps; ++r) {
        for (int k = 0; k < 3; ++k) {
            const int side = (r + k) % 3;
            set_levels(levels[side]);
            ns[side].push_back(loop_ns_per_call(a, calls));
        }
    }
    set_levels(default_level);

    // Once the limit's interval has passed since the storm began, the log
    // tells each call site's count; then one more line per site.
    const char *limit = getenv("WCR_DBG_RATELIMIT");
    const long interval_ms = limit ? atol(limit) : 5000;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(interval_ms + 50));
    wc_map_snr_to_mcs(1, 30, 1);
    wc_get_wiphy_from_index(0);
    uint64_t one = 1;
    (void)!write(l.stop, &one, sizeof one);
    l.reader.join();

    // After the interval: a note and a line per call site (and the report
    // of what the listener's full queue turned away).
    const unsigned long during = l.lines.load() - 2 * l.notes.size() - (l.dropped ? 1 : 0);
    const double d = median(ns[0]), z = median(ns[1]), off = median(ns[2]);
    printf("bench_logstorm: %zu iterations x 2 lookups per side, %d repetitions, pinned to cpu %d, "
           "syslog listener on %s\n", calls, reps, cpu, path);
    printf("  %-34s %8.2f ns per call  %6.2fx level 0\n",
           interval_ms ? "default level (1), syslog limited" : "default level (1), no limit", d, d / z);
    printf("  %-34s %8.2f ns per call  (baseline)\n", "level 0 (lookup lines off)", z);
    printf("  %-34s %8.2f ns per call  %6.2fx level 0\n", "logging off (-1)", off, off / z);
    printf("  calls at the default level: %zu; lines that reached the listener during the storm: %lu\n",
           2 * calls * (size_t)reps, during);
    printf("  lines the listener's queue could not take at once (dropped and reported by the log): %lu\n",
           l.dropped);
    printf("  suppression notes after the interval (%ld ms):\n", interval_ms);
    for (const std::string &n : l.notes)
        printf("    %s\n", n.c_str());
    return l.notes.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t calls = 1000000;
    int reps = 7;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = strtoul(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = atoi(argv[++i]);
        } else if (strncmp(argv[i], "--benchmark_min_time", 20) == 0) {
            // bench/run --smoke: briefly, with a short interval.
            calls = 10000;
            reps = 1;
            setenv("WCR_DBG_RATELIMIT", "200,10", 0);
        } else {
            fprintf(stderr, "usage: bench_logstorm [--calls N] [--reps R]\n");
            return 2;
        }
    }
    std::string path = "/dev/log";
    if (!own_dev_log()) {
        path = "/tmp/bench_logstorm_" + std::to_string(getpid()) + ".sock";
        setenv("WCR_DBG_SYSLOG_SOCKET", path.c_str(), 1);
    }
    fflush(stdout);
    pid_t pid = fork();  // the child is the detached daemon
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int rc = run(calls, reps < 1 ? 1 : reps, path.c_str());
        fflush(stdout);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (path != "/dev/log")
        unlink(path.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
