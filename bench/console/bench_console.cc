// SPDX-License-Identifier: MIT
// The "services" menu through the real daemon, each figure beside a
// baseline measured in the same run, the two sides alternating which runs
// first, medians:
//
//   BM_StatusVsEcho       "services status" from a connected machine-mode
//                         client (send the line, read to the end marker)
//                         vs a loopback TCP echo of the same bytes
//   BM_CliVsFloor         a fresh `wlcoord-cli services status` process on
//                         the daemon's Unix socket (spawn, wait) vs a fresh
//                         process of cli_floor.c, a client on the C library
//                         alone that makes the same two exchanges (machine
//                         mode, then the line) and checks the server the
//                         same way (SO_PEERCRED). BENCH_CLI names another
//                         cli to time, e.g. that of the Debian package.
//   BM_RestartVsThreads   "services restart all" with the five sample
//                         services, until every service is in its loop
//                         again (the five "wc_run : N : starting" lines,
//                         logged right after each sets its init_done bit
//                         and right before its loop), vs ending five
//                         threads in epoll_wait (an eventfd each), joining
//                         them and creating five new ones that each set up
//                         an epoll loop, log a line to a file and wait in
//                         it, until the five lines are there. Both ends are
//                         seen through inotify; the time to the shell's
//                         reply is printed as well.
//   BM_RestartWithDriver  the same with wlcoord-drvsim attached, 2 x 2 and
//                         10 x 16 (wiphys x interfaces): the restart's new
//                         driver handshake included, so also timed to the
//                         daemon's "handshake with the driver complete".
//                         A daemon of its own, with drvsim, for these
//                         (the first one stops meanwhile: one shell port,
//                         one driver).
//
// BENCH_WLCOORD names another daemon to run (another build's, to compare
// in one session); its plug-ins are those its build names.
//
// The bench starts the daemon of its own build (bin/wlcoord, with every
// service enabled, periodic plug-in work off, log level 1 and level 2 for
// the five services, to a temporary file, its shell socket in a folder of
// the bench's). As root it first moves into a
// network namespace of its own, so port 7797 is private; otherwise it uses
// the machine's port 7797 and refuses to run when that port is taken.
// Placement is pinned: the bench's thread on the first CPU it may use, the
// daemon and the echo thread on the second (choose them with taskset).
#include <benchmark/benchmark.h>

#include "bench_net.h"
#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace bench_net;
using wct::read_until;
using wct::send_all;
using wct::tcp_connect;

constexpr int kPort = 7797;
const char kStatusLine[] = "services status\n";
const char kRestartLine[] = "services restart all\n";
const char kEnd[] = "\x01" "end 0 /\n";

// ---- the daemon ----

struct Rig {
    std::unique_ptr<wct::Daemon> daemon;
    int shell = -1;        // connected machine-mode client
    std::string error;     // why the rig is not usable
};

bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = wct::loopback(port);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Every service row of the status table ends in "y y n".
bool all_ready(const std::string &table)
{
    int ready = 0;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);)
        if (line.find("y         y         n") != std::string::npos)
            ready++;
    return ready == 5;
}

bool start_daemon(Rig *d)
{
    wct::Daemon::Options o;
    o.plain = true;
    const char *program = getenv("BENCH_WLCOORD");
    o.program = program && *program ? program : "";
    o.config = wct::Daemon::config_all_enabled();
    static wct::TempDir sockets("wcbench_");   // not the machine's /run/wlcoord
    o.env = {{"WCR_DBG_LEVELS", "1,PMLO=2,DETSCHED=2,ERP_SERVICE=2,ADMCTRL=2,ENERGYSVC=2"},
             {"WCR_PLUGIN_PERIOD_MS", "0"}, {"WCR_DRIVER_LINK", "sim"},
             {"WCR_SHELL_SOCKET", sockets.file("shell.sock")}};
    o.out_file = "/dev/null";
    o.death_signal = SIGTERM;   // never outlives the bench
    d->daemon = std::make_unique<wct::Daemon>(o);
    if (!d->daemon->start() ||
        d->daemon->wait_log("Entering evloopRun", 10000) == std::string::npos) {
        d->error = "the daemon did not start (" + wct::bin_path("wlcoord") + ")";
        return false;
    }
    d->shell = tcp_connect(kPort);
    std::string got;
    if (d->shell < 0 || !send_all(d->shell, "\x01machine\n", 9) ||
        !read_until(d->shell, "\x01machine ok\n", &got)) {
        d->error = "cannot reach the daemon's shell";
        return false;
    }
    // Each round trip paces the next look.
    for (int i = 0; i < 5000; i++) {
        if (!send_all(d->shell, kStatusLine, strlen(kStatusLine)) || !read_until(d->shell, kEnd, &got))
            break;
        if (all_ready(got))
            return true;
    }
    d->error = "the services did not get ready";
    return false;
}

void stop_daemon(Rig *d)
{
    if (d->shell >= 0)
        close(d->shell);
    if (d->daemon) {
        d->daemon->signal(SIGTERM);
        d->daemon->wait_exit();
    }
    d->daemon.reset();   // and its folder
}

Rig g_daemon;
wct::Cpus g_cpus;

bool shell_round(const char *line, std::string *got)
{
    return send_all(g_daemon.shell, line, strlen(line)) && read_until(g_daemon.shell, kEnd, got);
}

void BM_StatusVsEcho(benchmark::State &state)
{
    if (!g_daemon.error.empty()) {
        state.SkipWithError(g_daemon.error.c_str());
        return;
    }
    std::string got;
    if (!shell_round(kStatusLine, &got)) {
        state.SkipWithError("status round trip failed");
        return;
    }
    const size_t reply = got.size();
    static int echo = wct::start_echo(reply, g_cpus.server);
    if (echo < 0) {
        state.SkipWithError("cannot set up the echo");
        return;
    }
    double s = 0, e = 0;
    if (!interleave(
            state,
            [&] { return send_all(echo, kStatusLine, strlen(kStatusLine)) && wct::read_exact(echo, reply); },
            [&] { return shell_round(kStatusLine, &got); }, &s, &e))
        return;
    state.counters["status_us"] = s;
    state.counters["echo_us"] = e;
    state.counters["ratio"] = e > 0 ? s / e : 0;
    state.counters["reply_B"] = (double)reply;
}
BENCHMARK(BM_StatusVsEcho)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CliVsFloor(benchmark::State &state)
{
    if (!g_daemon.error.empty()) {
        state.SkipWithError(g_daemon.error.c_str());
        return;
    }
    const char *other = getenv("BENCH_CLI");
    const std::string cli = other && *other ? other : wct::bin_path("wlcoord-cli");
    const std::string floor = wct::bin_path("cli_floor");
    const std::string socket = g_daemon.daemon->shell_socket();
    const std::vector<const char *> cli_argv = {cli.c_str(), "-s", socket.c_str(), "services",
                                                "status"};
    const std::vector<const char *> floor_argv = {floor.c_str(), socket.c_str(), "services status"};
    std::vector<double> cli_us, floor_us;
    if (!alternate(
            state, [&] { return spawn_wait(cli_argv); }, [&] { return spawn_wait(floor_argv); },
            &cli_us, &floor_us))
        return;
    double c = median(cli_us), f = median(floor_us);
    state.counters["cli_ms"] = c / 1e3;
    state.counters["floor_ms"] = f / 1e3;
    state.counters["ratio"] = f > 0 ? c / f : 0;
}
BENCHMARK(BM_CliVsFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Counts the lines holding `needle` that were added to `path` after offset
// `from`, waiting (inotify on the file's folder) until there are `want`;
// false at the deadline.
bool wait_lines(int in, const std::string &path, off_t from, const char *needle, int want,
                int timeout_ms)
{
    double deadline = now_us() + timeout_ms * 1e3;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    off_t at = from;
    bool found = false;
    while (fd >= 0) {
        char buf[8192];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
            text.append(buf, (size_t)n);
            at += n;
        }
        int count = 0;
        for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p++)
            count++;
        if (count >= want) {
            found = true;
            break;
        }
        double left = deadline - now_us();
        if (left <= 0)
            break;
        pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, (int)(left / 1e3) + 1) > 0) {
            char ev[4096];
            while (read(in, ev, sizeof ev) > 0) {
            }
        }
    }
    if (fd >= 0)
        close(fd);
    return found;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The baseline's five loop threads: each sets up an epoll loop on an
// eventfd, logs that it is in its loop and waits there until the eventfd
// is written.
struct LoopThreads {
    pthread_t t[5];
    int ev[5];
    int log = -1;
    std::string path;
} g_loops;

void *loop_thread(void *arg)
{
    int i = (int)(intptr_t)arg;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int ev = eventfd(0, EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = ev;
    epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e);
    __atomic_store_n(&g_loops.ev[i], ev, __ATOMIC_RELEASE);
    char line[64];
    int n = snprintf(line, sizeof line, "BENCH[%d] L2: loop : %d : starting\n", i + 1, __LINE__);
    if (write(g_loops.log, line, (size_t)n) != n)
        return nullptr;
    while (epoll_wait(ep, &e, 1, -1) != 1) {
    }
    close(ev);
    close(ep);
    return nullptr;
}

bool create_loops()
{
    for (int i = 0; i < 5; i++)
        if (pthread_create(&g_loops.t[i], nullptr, loop_thread, (void *)(intptr_t)i) != 0)
            return false;
    return true;
}

// One "restart" of the baseline: end, join, create, until all in loops.
bool restart_loops(int in)
{
    off_t from = file_size(g_loops.path);
    for (int i = 0; i < 5; i++) {
        uint64_t one = 1;
        if (write(__atomic_load_n(&g_loops.ev[i], __ATOMIC_ACQUIRE), &one, sizeof one) != sizeof one)
            return false;
    }
    for (int i = 0; i < 5; i++)
        pthread_join(g_loops.t[i], nullptr);
    return create_loops() && wait_lines(in, g_loops.path, from, ": starting", 5, 10000);
}

// `drv`: the driver attached, whose output is read after each restart (a
// pipe nobody reads would stop it at its 64 KiB).
void restart_vs_threads(benchmark::State &state, wct::Process *drv)
{
    if (!g_daemon.error.empty()) {
        state.SkipWithError(g_daemon.error.c_str());
        return;
    }
    const std::string log = g_daemon.daemon->log_path();
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(in, g_daemon.daemon->dir().path().c_str(), IN_MODIFY | IN_CREATE);
    // The baseline's log outlives the daemons of the benchmarks.
    static wct::TempDir loops_dir("wcbench_loops_");
    inotify_add_watch(in, loops_dir.path().c_str(), IN_MODIFY | IN_CREATE);
    static bool loops_made = false;
    if (!loops_made) {
        g_loops.path = loops_dir.file("loops.log");
        g_loops.log = open(g_loops.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        wct::pin_to(g_cpus.server); // the loop threads run where the daemon runs
        bool made = g_loops.log >= 0 && create_loops();
        wct::pin_to(g_cpus.client);
        if (!made || !wait_lines(in, g_loops.path, 0, ": starting", 5, 10000)) {
            state.SkipWithError("cannot set up the baseline's threads");
            close(in);
            return;
        }
        loops_made = true;
    }
    std::string got;
    std::vector<double> restart_us, reply_us, handshake_us, threads_us;
    auto restart = [&] {
        off_t from = file_size(log);
        double t0 = now_us();
        if (!shell_round(kRestartLine, &got) ||
            got.find("Prepare restart all services") == std::string::npos)
            return false;
        reply_us.push_back(now_us() - t0);
        if (!wait_lines(in, log, from, "wc_run : ", 5, 10000))
            return false;
        if (drv) {
            if (!wait_lines(in, log, from, "handshake with the driver complete", 1, 10000))
                return false;
            handshake_us.push_back(now_us() - t0);
            drv->collect();
        }
        return true;
    };
    bool ok = alternate(state, restart, [&] { return restart_loops(in); }, &restart_us, &threads_us);
    close(in);
    if (!ok)
        return;
    double r = median(restart_us), t = median(threads_us);
    state.counters["restart_us"] = r;
    state.counters["reply_us"] = median(reply_us);
    if (drv)
        state.counters["handshake_us"] = median(handshake_us);
    state.counters["threads_us"] = t;
    state.counters["ratio"] = t > 0 ? r / t : 0;
}

void BM_RestartVsThreads(benchmark::State &state) { restart_vs_threads(state, nullptr); }
BENCHMARK(BM_RestartVsThreads)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The restart with the simulated driver attached: argument 2 for 2 x 2,
// 10 for 10 x 16. The bench's daemon stops for it; a daemon with drvsim
// takes its place, and the first comes back afterwards.
void BM_RestartWithDriver(benchmark::State &state)
{
    // 16: as many interfaces as a wiphy of the table holds.
    const int wiphys = (int)state.range(0), ifaces = wiphys == 2 ? 2 : 16;
    if (!g_daemon.error.empty()) {
        state.SkipWithError(g_daemon.error.c_str());
        return;
    }
    stop_daemon(&g_daemon);
    wct::Process drv;
    wct::pin_to(g_cpus.server); // the driver runs where the daemon runs
    bool drv_ok = drv.start({wct::bin_path("wlcoord-drvsim"), "--wiphys", std::to_string(wiphys),
                             "--ifaces", std::to_string(ifaces), "--quiet", "wlan0"}) &&
                  drv.wait_text("listening on", 5000) != std::string::npos;
    if (drv_ok)
        start_daemon(&g_daemon);
    wct::pin_to(g_cpus.client);
    if (!drv_ok)
        state.SkipWithError("wlcoord-drvsim did not start");
    else if (g_daemon.error.empty() &&
             drv.wait_text("announced", 10000) == std::string::npos)
        state.SkipWithError("drvsim announced nothing");
    else if (g_daemon.error.empty())
        restart_vs_threads(state, &drv);
    else
        state.SkipWithError(g_daemon.error.c_str());
    stop_daemon(&g_daemon);
    drv.close_stdin();
    drv.wait_exit(5000);
    g_daemon.error.clear();
    wct::pin_to(g_cpus.server);
    start_daemon(&g_daemon);
    wct::pin_to(g_cpus.client);
    state.counters["wiphys"] = wiphys;
    state.counters["ifaces"] = ifaces;
}
BENCHMARK(BM_RestartWithDriver)->Arg(2)->Arg(10)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    bool own_ns = wct::isolated();
    bool port_taken = !own_ns && !port_free(kPort);
    if (port_taken)
        g_daemon.error = "port 7797 is taken and the bench cannot have a network namespace of its own";

    // The daemon (its threads inherit the CPU it is started on) and the
    // baselines' serving threads on one CPU, the bench's thread on another.
    g_cpus = wct::pick_cpus();
    wct::pin_to(g_cpus.server);
    if (g_daemon.error.empty())
        start_daemon(&g_daemon);
    wct::pin_to(g_cpus.client);
    if (!g_daemon.error.empty())
        fprintf(stderr, "bench_console: %s\n", g_daemon.error.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_daemon(&g_daemon);
    // A taken port skips the figures; a daemon that failed is a failure.
    return g_daemon.error.empty() || port_taken ? 0 : 1;
}
