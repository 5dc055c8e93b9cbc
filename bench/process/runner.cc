// SPDX-License-Identifier: MIT
// Whole-process figures of the daemon, each beside a baseline measured in
// the same run (medians of repetitions; the two sides alternate which runs
// first; the runner on the first CPU it was started on, everything it
// starts on the others; see bench/run):
//
//   start-up   fork+exec of wlcoord until the five services are in their
//              loops (init_done 0x3e), and until it is ready with the
//              driver: init_done full (0x3f) and the radio table holding
//              every wiphy and interface drvsim announced
//                                     | fork+exec of the C skeleton until it
//                                       says "ready" (nine threads in epoll)
//   shutdown   SIGTERM until exit     | SIGTERM of the skeleton until exit
//   memory     VmRSS, Private_Dirty, VmSize, ready and rested
//                                     | the skeleton, ready and rested
//   size       stripped wlcoord + libwcplat.so (no baseline: a budget)
//   idle       context switches of every thread over a window, driver
//              connected and quiet, heartbeat off
//                                     | the skeleton over the same window
//   heartbeat  context switches per minute and CPU time per hour, idle as
//              above, with the loops' heartbeat at its default period
//                                     | the same daemon with it off
//   load       drvsim "load" (after an unload cycle) until init_done is
//              full and the radio table complete, 2 x 2 and 10 x 16
//                                     | the same frames, count and sizes,
//                                       from one process to another over a
//                                       SEQPACKET socket, each stored and
//                                       logged as a line, seen by inotify
//
// How a moment is observed: the runner watches the daemon's WCR_DBG_FILE
// with inotify and, at every change, reads service_data.init_done and the
// radio table (wcs) straight from the daemon's memory (process_vm_readv at
// the addresses of the exported symbols). The daemon runs unchanged; at log
// level 2 a line follows the moment each service sets its bit ("wc_run : N :
// starting"), at level 1 the handshake line follows bit 0 and a line comes
// with each interface the driver reports. No line follows the store of the
// last interface, so once drvsim has sent its table the runner asks it for
// one more interface on a wiphy index that does not exist, which the daemon
// refuses with a line and without touching the table. Exits are seen
// through a pidfd.
//
// Everything runs in a network namespace of the runner's own (port 7797 and
// the driver-link name are private), so it needs root.
//
// With --other OTHER-BUILD the start-up, shutdown and memory figures are
// also taken of that build's daemon, in the same repetitions (its daemon
// and this build's with the skeleton take turns at going first; two
// daemons cannot share the shell's port and the driver), and printed beside
// this build's: a change measured against the build before it in one run.
//
//   procbench_runner [--smoke] [--other OTHER-BUILD] BUILD-DIR
//   BENCH_DAEMON=PATH procbench_runner ... times that daemon instead of the
//   build's (with the build's drvsim and skeleton); see run-deb.sh.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/files.h"
#include "support/isolate.h"
#include "support/process.h"
#include "support/run.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

namespace {

using wct::median;
using wct::now_us;

bool g_smoke = false;
std::string g_build;
// The platform library the daemon maps (from /proc/PID/maps).
std::string g_platform_lib;
std::string g_tmp;
// Placement: the runner on the first CPU it may use, every process it
// starts (daemon, drvsim, skeleton, baselines) on the others, so that the
// observer never waits behind what it observes.
cpu_set_t g_child_cpus;
bool g_pinned = false;

// In a child before it runs: the children's CPUs.
void place_child()
{
    if (g_pinned)
        sched_setaffinity(0, sizeof g_child_cpus, &g_child_cpus);
}

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "procbench: %s\n", why.c_str());
    exit(1);
}

// ---- child processes ----

using Child = std::unique_ptr<wct::Process>;

// Starts argv on the children's CPUs with the environment plus `env`; its
// standard error, and its output unless `pipe_out`, on /dev/null; its
// standard input at its end unless `pipe_in`.
Child spawn(const std::vector<std::string> &argv, const wct::Env &env, bool pipe_in, bool pipe_out)
{
    wct::Process::Options o;
    o.env = env;
    o.cpus = g_pinned ? &g_child_cpus : nullptr;
    if (pipe_out)
        o.err_file = "/dev/null";
    else
        o.out_file = "/dev/null";
    Child c = std::make_unique<wct::Process>();
    if (!c->start(argv, o))
        die("cannot start " + argv[0] + ": " + strerror(errno));
    if (!pipe_in)
        c->close_stdin();
    return c;
}

// Waits until the child ended; returns the moment its pidfd said so, or a
// negative value after `timeout_ms`.
double wait_exit(Child &c, int timeout_ms)
{
    return c->wait_exit(timeout_ms) < 0 ? -1 : c->exited_at_us();
}

void kill_and_reap(Child &c)
{
    c->kill(SIGKILL);
    c->wait_exit(5000);
}

void write_line(Child &c, const std::string &line)
{
    if (!c->write_line(line))
        die("write to child: " + std::string(strerror(errno)));
}

// Runs a tool to its end and returns its output.
std::string run_tool(const std::vector<std::string> &argv)
{
    std::string out;
    wct::run(argv, &out);
    return out;
}

// Calls `fn` with the path of every regular file below `dir`, down to
// `depth` folders deep.
void for_files(const std::string &dir, int depth, const std::function<void(const std::string &)> &fn)
{
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string path = dir + "/" + e->d_name;
        if (e->d_type == DT_REG)
            fn(path);
        else if (e->d_type == DT_DIR && depth > 0 && e->d_name[0] != '.')
            for_files(path, depth - 1, fn);
    }
    if (d)
        closedir(d);
}

// ---- the daemon's memory and /proc ----

// A build whose daemon is measured: where its wlcoord is, and the offsets
// of the exported symbols read from its memory.
struct DaemonBuild {
    std::string dir;
    std::string program;           // dir/bin/wlcoord, or BENCH_DAEMON for this build
    std::string real;              // realpath of the program, as /proc/PID/maps shows it
    uint64_t service_data_off = 0; // st_value of service_data in wlcoord
    uint64_t wcs_off = 0;          // st_value of wcs
};
DaemonBuild g_main, g_other; // g_other.dir empty: no --other

void find_symbols(DaemonBuild &b)
{
    const std::string &bin = b.program;
    std::string out = run_tool({"nm", "-D", "--defined-only", bin});
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string addr, type, name;
        w >> addr >> type >> name;
        if (name == "service_data")
            b.service_data_off = strtoull(addr.c_str(), nullptr, 16);
        else if (name == "wcs")
            b.wcs_off = strtoull(addr.c_str(), nullptr, 16);
    }
    if (!b.service_data_off || !b.wcs_off)
        die("no service_data or wcs in the dynamic symbols of " + bin + " (nm -D)");
    char *r = realpath(bin.c_str(), nullptr);
    b.real = r ? r : "";
    free(r);
}

// Load address of wlcoord (at `real`) in process pid (0 while not yet
// mapped).
uint64_t load_base(pid_t pid, const std::string &real)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(f, line)) {
        if (line.size() < real.size() || line.compare(line.size() - real.size(), real.size(), real) != 0)
            continue;
        std::istringstream w(line);
        std::string range, perms, off;
        w >> range >> perms >> off;
        if (strtoull(off.c_str(), nullptr, 16) == 0)
            return strtoull(range.c_str(), nullptr, 16);
    }
    return 0;
}

struct Watch {
    pid_t pid = -1;
    uint64_t base = 0;
    const DaemonBuild *b = &g_main;
};

bool read_daemon(Watch &w, uint64_t off, void *to, size_t n)
{
    if (!w.base)
        w.base = load_base(w.pid, w.b->real);
    if (!w.base)
        return false;
    iovec local = {to, n};
    iovec remote = {reinterpret_cast<void *>(w.base + off), n};
    return process_vm_readv(w.pid, &local, 1, &remote, 1, 0) == (ssize_t)n;
}

// init_done of the watched daemon, or -1 while it cannot be read yet.
int init_done(Watch &w)
{
    uint16_t v = 0;
    if (!read_daemon(w, w.b->service_data_off + offsetof(wc_service_data, init_done), &v, sizeof v))
        return -1;
    return v;
}

// What the user waits for: the driver's radios all known. `wiphys` wiphys
// valid, each with `ifaces` valid interfaces.
bool table_complete(Watch &w, int wiphys, int ifaces)
{
    static wc_state st;
    if (!read_daemon(w, w.b->wcs_off, &st, sizeof st))
        return false;
    int full = 0;
    for (const wc_wiphy_entry &e : st.wiphy) {
        if (e.valid != 1)
            continue;
        int n = 0;
        for (const wc_interface_entry &i : e.ifs)
            n += i.valid == 1;
        full += n == ifaces && e.if_count == ifaces;
    }
    return st.wiphy_count == wiphys && full == wiphys;
}

// The file of `pid`'s mappings whose name contains `part`, or "".
std::string mapped_file(pid_t pid, const std::string &part)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(f, line)) {
        size_t at = line.find('/');
        if (at != std::string::npos && line.find(part, at) != std::string::npos)
            return line.substr(at);
    }
    return "";
}

// Nanoseconds every thread of `pid` has run (/proc/PID/task/*/schedstat).
double cpu_ns(pid_t pid)
{
    double sum = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns)
            sum += ns;
    }
    closedir(d);
    return sum;
}

long status_kb(pid_t pid, const char *file, const char *key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    size_t n = strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0)
            return atol(line.c_str() + n);
    return -1;
}

// Rss and Private_Dirty (KiB) of each mapping of `pid`, summed by name: a
// file by its base name, "[heap]", "[stack]", and "anonymous" for the rest
// (thread stacks, zero-initialised data, the loader's and libc's own).
struct MapUse {
    long rss = 0, dirty = 0;
};
std::map<std::string, MapUse> by_mapping(pid_t pid)
{
    std::map<std::string, MapUse> r;
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    MapUse *cur = nullptr;
    while (std::getline(f, line)) {
        if (line.compare(0, 4, "Rss:") == 0 && cur) {
            cur->rss += atol(line.c_str() + 4);
        } else if (line.compare(0, 14, "Private_Dirty:") == 0 && cur) {
            cur->dirty += atol(line.c_str() + 14);
        } else if (line.find('-') < line.find(' ') && isxdigit((unsigned char)line[0])) {
            // "start-end perms offset dev inode [name]"
            std::istringstream in(line);
            std::string range, perms, off, dev, inode, name;
            in >> range >> perms >> off >> dev >> inode;
            std::getline(in >> std::ws, name);
            if (name.empty())
                name = "anonymous";
            else if (name[0] == '/')
                name = name.substr(name.rfind('/') + 1);
            cur = &r[name];
        }
    }
    return r;
}

// The two processes' mappings side by side (KiB), the largest first, as
// lines to print.
std::string mappings_table(pid_t daemon, pid_t skeleton)
{
    std::map<std::string, MapUse> d = by_mapping(daemon), s = by_mapping(skeleton);
    std::vector<std::pair<long, std::string>> order;
    for (auto &[name, use] : d)
        order.push_back({-(use.rss + s[name].rss), name});
    for (auto &[name, use] : s)
        if (!d.count(name))
            order.push_back({-use.rss, name});
    std::sort(order.begin(), order.end());
    std::string out = "    by mapping (one sample, last repetition), Rss / Private_Dirty KiB:\n";
    char row[128];
    snprintf(row, sizeof row, "      %-32s %14s %14s\n", "mapping", "daemon", "skeleton");
    out += row;
    for (auto &[neg, name] : order) {
        if (neg == 0)
            continue;
        MapUse a = d.count(name) ? d[name] : MapUse{}, b = s.count(name) ? s[name] : MapUse{};
        snprintf(row, sizeof row, "      %-32.32s %7ld / %4ld %7ld / %4ld\n", name.c_str(), a.rss,
                 a.dirty, b.rss, b.dirty);
        out += row;
    }
    return out;
}

// Context switches (voluntary + involuntary) of every thread, by thread id.
std::map<std::string, long> switches(pid_t pid, std::map<std::string, std::string> *names = nullptr)
{
    std::map<std::string, long> r;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return r;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        long v = status_kb(pid, (std::string("task/") + e->d_name + "/status").c_str(),
                           "voluntary_ctxt_switches:");
        long nv = status_kb(pid, (std::string("task/") + e->d_name + "/status").c_str(),
                            "nonvoluntary_ctxt_switches:");
        r[e->d_name] = v + nv;
        if (names) {
            std::string comm = wct::read_file(t + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            (*names)[e->d_name] = comm;
        }
    }
    closedir(d);
    return r;
}

// ---- the daemon under test ----

int g_inotify = -1;

std::string log_path() { return g_tmp + "/wlcoord.log"; }

void drain_inotify()
{
    char ev[4096];
    while (read(g_inotify, ev, sizeof ev) > 0) {
    }
}

// Waits until (init_done & mask) == want, checking at every change of the
// log; returns the moment it was seen, or -1 at the deadline. With
// `recheck_ms` the value is also read that often (for the preparation
// steps, where no line may follow the last bit).
double wait_bits(Watch &w, int mask, int want, int timeout_ms, int recheck_ms = -1)
{
    double deadline = now_us() + timeout_ms * 1000.0;
    for (;;) {
        int v = init_done(w);
        if (v >= 0 && (v & mask) == want)
            return now_us();
        double left = deadline - now_us();
        if (left <= 0)
            return -1;
        int t = (int)(left / 1000) + 1;
        if (recheck_ms >= 0 && recheck_ms < t)
            t = recheck_ms;
        pollfd p = {g_inotify, POLLIN, 0};
        if (poll(&p, 1, t) > 0)
            drain_inotify();
    }
}

// The daemon's readiness reports (NOTIFY_SOCKET), for the figures timed
// without its log: a datagram socket of the runner's.
int g_notify = -1;

std::string notify_path() { return g_tmp + "/notify.sock"; }

void open_notify()
{
    g_notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", notify_path().c_str());
    if (g_notify < 0 || bind(g_notify, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("notify socket " + notify_path() + ": " + strerror(errno));
}

void drain_notify()
{
    char b[512];
    while (recv(g_notify, b, sizeof b, 0) >= 0) {
    }
}

// The daemon with the loops' heartbeat off unless `heartbeat`: the figures
// other than the heartbeat's own measure the daemon without it. The other
// build's daemon (--other) is started as this build's, with its own
// program. `with_notify`: the daemon reports to the runner's socket, as to
// a service manager.
Child start_daemon(const char *levels, bool heartbeat = false, const DaemonBuild &b = g_main,
                   bool with_notify = false)
{
    unlink(log_path().c_str());
    drain_inotify();
    drain_notify();
    // No ubusd here: its retries would count as wake-ups. The shell's Unix
    // socket is the runner's own: at the default path the daemon would
    // first check whether another daemon on the machine (a test) serves it.
    wct::Env env = {{"WCR_DBG_FILE", log_path()},
                    {"WCR_DBG_LEVELS", levels},
                    {"WCR_PLUGIN_PERIOD_MS", "0"},
                    {"WCR_DRIVER_LINK", "sim"},
                    {"WCR_UBUS_SOCKET", "off"},
                    {"WCR_SHELL_SOCKET", g_tmp + "/shell.sock"}};
    if (!heartbeat)
        env.push_back({"WCR_LIVENESS_MS", "0"});
    if (with_notify)
        env.push_back({"NOTIFY_SOCKET", notify_path()});
    return spawn({b.program, "-C", g_tmp + "/wlcoord.conf"}, env, false, false);
}

// The radio table drvsim announces.
struct Radios {
    int wiphys, ifaces;
};

// Waits until init_done is full and the radio table holds `r`, checking at
// every change of the log; once drvsim has said it sent its table, the
// marker interface (refused with a line) makes sure a change follows the
// last store. `bits_at` gets the moment init_done was first seen full.
// Returns the moment of the whole state, or -1 at the deadline.
double wait_ready(Watch &w, Child &drv, Radios r, size_t drv_mark, int timeout_ms, double *bits_at)
{
    double deadline = now_us() + timeout_ms * 1000.0;
    bool marked = false;
    *bits_at = -1;
    for (;;) {
        if (init_done(w) == 0x3f) {
            if (*bits_at < 0)
                *bits_at = now_us();
            if (table_complete(w, r.wiphys, r.ifaces))
                return now_us();
        }
        double left = deadline - now_us();
        if (left <= 0)
            return -1;
        pollfd p[2] = {{g_inotify, POLLIN, 0}, {drv->out_fd(), POLLIN, 0}};
        if (poll(p, 2, (int)(left / 1000) + 1) <= 0)
            continue;
        if (p[0].revents)
            drain_inotify();
        if (p[1].revents) {
            drv->collect();
            if (!marked && drv->output().find("announced", drv_mark) != std::string::npos) {
                write_line(drv, "add-if 99 mark");
                marked = true;
            }
        }
    }
}

// Waits, report by report on the notify socket, until init_done is full
// (the services in their loops and the driver's handshake made); returns
// the moment, or -1 at the deadline. The log is not looked at: this times
// a daemon at any log level, logging off included.
double wait_reported_ready(Watch &w, int timeout_ms)
{
    double deadline = now_us() + timeout_ms * 1000.0;
    for (;;) {
        double left = deadline - now_us();
        if (left <= 0)
            return -1;
        pollfd p = {g_notify, POLLIN, 0};
        if (poll(&p, 1, (int)(left / 1000) + 1) <= 0)
            continue;
        drain_notify();
        if (init_done(w) == 0x3f)
            return now_us();
    }
}

// The skeleton; `with_libs`: the one linked with the other shared
// libraries the daemon maps (procbench_skeleton_libs, built when the
// daemon has some, such as ubus's).
Child spawn_skeleton(bool with_libs = false)
{
    return spawn({g_build + (with_libs ? "/bin/procbench_skeleton_libs" : "/bin/procbench_skeleton")},
                 {}, false, true);
}

bool g_skeleton_libs = false;  // procbench_skeleton_libs was built

// Waits until drvsim has seen the daemon go (its output after `mark`), so
// that the next daemon is not refused as a second one.
void wait_drv_free(Child &drv, size_t mark)
{
    if (drv->wait_text("daemon disconnected", 10000, mark) == std::string::npos)
        die("drvsim did not see the daemon go");
}

Child start_skeleton()
{
    Child s = spawn_skeleton();
    if (s->wait_text("ready", 5000, 0) == std::string::npos)
        die("the skeleton did not get ready");
    return s;
}

void print_row(const char *what, double v, const char *unit, double base, const char *target)
{
    printf("  %-46s %10.3f %-3s  baseline %10.3f %-3s  ratio %6.2f   %s\n", what, v, unit, base,
           unit, base > 0 ? v / base : 0.0, target);
}

// Rows of one figure at levels 2, 1 and off beside `base`, and what the
// lines cost at levels 2 and 1 (the difference of the medians to off).
void print_levels(const char *what, const std::vector<double> &l2, const std::vector<double> &l1,
                  const std::vector<double> &off, double base, const char *note,
                  const char *lines)
{
    char row[96];
    snprintf(row, sizeof row, "%s, level 2", what);
    print_row(row, median(l2), "ms", base, note);
    snprintf(row, sizeof row, "%s, level 1", what);
    print_row(row, median(l1), "ms", base, "(the default level)");
    snprintf(row, sizeof row, "%s, logging off", what);
    print_row(row, median(off), "ms", base, "(level -1)");
    printf("    (%s: %.3f ms at level 2, %.3f ms at the default level 1)\n", lines,
           median(l2) - median(off), median(l1) - median(off));
}

// ---- the figures ----

// What is measured of one daemon build.
struct DaemonFigures {
    std::vector<double> svc_ms, bits_ms, full_ms, term_ms, rss_kb, dirty_kb, vsz_kb;
    int threads = 0;
};

struct StartFigures {
    DaemonFigures d, other;  // this build, the --other one
    std::vector<double> skel_ms, term_base_ms, rss_base_kb, dirty_base_kb, vsz_base_kb;
    std::vector<double> skel_libs_ms, term_libs_ms;  // procbench_skeleton_libs
    // This build at levels 2, 1 (the default) and logging off, timed to
    // the readiness report.
    std::vector<double> ready_l2_ms, ready_l1_ms, ready_off_ms, term_l2n_ms, term_l1_ms, term_off_ms;
    // CPU time (all threads, user and system) from fork to ready and from
    // SIGTERM to the exit: the work itself, which a busy machine stretches
    // less than the time.
    std::vector<double> cpu_skel_ms, cpu_l2_ms, cpu_l1_ms, cpu_off_ms;
    std::vector<double> cpu_term_ms, cpu_term_base_ms, cpu_term_l2_ms, cpu_term_l1_ms, cpu_term_off_ms;
    int threads_base = 0;
    std::string mappings;  // by mapping, from the last repetition
};

void sample_memory(pid_t pid, std::vector<double> *rss, std::vector<double> *dirty,
                   std::vector<double> *vsz, int *threads)
{
    rss->push_back((double)status_kb(pid, "status", "VmRSS:"));
    dirty->push_back((double)status_kb(pid, "smaps_rollup", "Private_Dirty:"));
    vsz->push_back((double)status_kb(pid, "status", "VmSize:"));
    *threads = (int)status_kb(pid, "status", "Threads:");
}

// SIGTERM until the pidfd reports the exit; `cpu`, unless null, gets the
// CPU time the process used meanwhile.
void term(Child &c, std::vector<double> *v, std::vector<double> *cpu = nullptr)
{
    double c0 = cpu_ns(c->pid()) / 1000;
    double t0 = now_us();
    kill(c->pid(), SIGTERM);
    double t1 = wait_exit(c, 10000);
    if (t1 < 0)
        die("a process did not exit on SIGTERM");
    v->push_back((t1 - t0) / 1000);
    if (cpu)
        cpu->push_back((c->cpu_us() - c0) / 1000);
}

// Runs the steps in turn, the first of them `first` (the order rotates
// with the repetition).
void in_turn(const std::vector<std::function<void()>> &steps, size_t first)
{
    for (size_t k = 0; k < steps.size(); k++)
        steps[(first + k) % steps.size()]();
}

// A daemon from fork until the five services are in their loops, then
// until it is ready with the driver.
Child daemon_ready(const DaemonBuild &b, Child &drv, Radios r, DaemonFigures *df)
{
    size_t mark = drv->output().size();
    double t0 = now_us();
    Child c = start_daemon("2", false, b);
    Watch w{c->pid(), 0, &b};
    double t1 = wait_bits(w, 0x3e, 0x3e, 10000);
    if (t1 < 0)
        die("the daemon's services did not get ready (see " + log_path() + ")");
    double bits = -1, t2 = wait_ready(w, drv, r, mark, 10000, &bits);
    if (t2 < 0)
        die("the daemon did not get ready with the driver (see " + log_path() + ")");
    df->svc_ms.push_back((t1 - t0) / 1000);
    df->bits_ms.push_back((bits - t0) / 1000);
    df->full_ms.push_back((t2 - t0) / 1000);
    return c;
}

void start_and_stop(int reps, Child &drv, Radios r, StartFigures *f)
{
    for (int i = 0; i < reps; i++) {
        // This build's daemon and the skeletons, the first of them
        // rotating, all up when memory is read.
        auto with_skeleton = [&] {
            Child d, s, sl;
            size_t gone = 0;
            std::vector<std::function<void()>> starts = {
                [&] { d = daemon_ready(g_main, drv, r, &f->d); },
                [&] {
                    double t0 = now_us();
                    s = spawn_skeleton();
                    if (s->wait_text("ready", 5000, 0) == std::string::npos)
                        die("the skeleton did not get ready");
                    f->skel_ms.push_back((now_us() - t0) / 1000);
                    f->cpu_skel_ms.push_back(cpu_ns(s->pid()) / 1e6);
                },
            };
            if (g_skeleton_libs)
                starts.push_back([&] {
                    double t0 = now_us();
                    sl = spawn_skeleton(true);
                    if (sl->wait_text("ready", 5000, 0) == std::string::npos)
                        die("the skeleton with the daemon's libraries did not get ready");
                    f->skel_libs_ms.push_back((now_us() - t0) / 1000);
                });
            in_turn(starts, (size_t)i);
            // All ready; memory once the start-up has settled.
            poll(nullptr, 0, 200); // a measurement pause, not a synchronisation
            sample_memory(d->pid(), &f->d.rss_kb, &f->d.dirty_kb, &f->d.vsz_kb, &f->d.threads);
            sample_memory(s->pid(), &f->rss_base_kb, &f->dirty_base_kb, &f->vsz_base_kb,
                          &f->threads_base);
            if (i == reps - 1) {
                f->mappings = mappings_table(d->pid(), s->pid());
                g_platform_lib = mapped_file(d->pid(), "/libwcplat.so");
            }
            // SIGTERM until the exit, in the same rotation.
            std::vector<std::function<void()>> terms = {
                [&] {
                    gone = drv->output().size();
                    term(d, &f->d.term_ms, &f->cpu_term_ms);
                },
                [&] { term(s, &f->term_base_ms, &f->cpu_term_base_ms); },
            };
            if (g_skeleton_libs)
                terms.push_back([&] { term(sl, &f->term_libs_ms); });
            in_turn(terms, (size_t)i);
            wait_drv_free(drv, gone);
        };
        // The other build's daemon on its own (two daemons cannot share
        // the shell's port and the driver).
        auto other = [&] {
            Child o = daemon_ready(g_other, drv, r, &f->other);
            poll(nullptr, 0, 200); // a measurement pause, not a synchronisation
            sample_memory(o->pid(), &f->other.rss_kb, &f->other.dirty_kb, &f->other.vsz_kb,
                          &f->other.threads);
            size_t gone = drv->output().size();
            term(o, &f->other.term_ms);
            wait_drv_free(drv, gone);
        };
        if (g_other.dir.empty()) {
            with_skeleton();
        } else if (i % 2 == 0) {
            with_skeleton();
            other();
        } else {
            other();
            with_skeleton();
        }

        // This build's daemon at levels 2 and 1 (the default) and with
        // logging off, one after the other, each timed from fork to the
        // readiness report that finds init_done full, then stopped after
        // the same rest.
        auto quiet = [&](const char *level, std::vector<double> *ready, std::vector<double> *stop,
                         std::vector<double> *cpu_ready, std::vector<double> *cpu_stop) {
            size_t mark = drv->output().size();
            double t0 = now_us();
            Child q = start_daemon(level, false, g_main, true);
            Watch w{q->pid(), 0};
            double t1 = wait_reported_ready(w, 10000);
            if (t1 < 0)
                die(std::string("the daemon at level ") + level + " reported no readiness");
            ready->push_back((t1 - t0) / 1000);
            cpu_ready->push_back(cpu_ns(q->pid()) / 1e6);
            // Its radio table announced, so that nothing of the start-up
            // is left when it is stopped.
            if (drv->wait_text("announced", 10000, mark) == std::string::npos)
                die("drvsim did not announce its table");
            poll(nullptr, 0, 200); // a measurement pause, not a synchronisation
            size_t going = drv->output().size();
            term(q, stop, cpu_stop);
            wait_drv_free(drv, going);
        };
        in_turn({[&] {
                     quiet("2", &f->ready_l2_ms, &f->term_l2n_ms, &f->cpu_l2_ms, &f->cpu_term_l2_ms);
                 },
                 [&] {
                     quiet("1", &f->ready_l1_ms, &f->term_l1_ms, &f->cpu_l1_ms, &f->cpu_term_l1_ms);
                 },
                 [&] {
                     quiet("-1", &f->ready_off_ms, &f->term_off_ms, &f->cpu_off_ms,
                           &f->cpu_term_off_ms);
                 }},
                (size_t)i);
    }
}

void size_figure()
{
    // The platform library the daemon maps, wherever its search path found
    // it (lib/wlcoord/ of the build, the package's folder).
    std::string d = g_main.program, l = g_platform_lib;
    if (l.empty())
        die("the daemon mapped no libwcplat");
    std::string ds = g_tmp + "/wlcoord.stripped", ls = g_tmp + "/libwcplat.stripped";
    run_tool({"strip", "-o", ds, d});
    run_tool({"strip", "-o", ls, l});
    struct stat a, b;
    if (stat(ds.c_str(), &a) != 0 || stat(ls.c_str(), &b) != 0)
        die("strip failed (binutils installed?)");
    long total = (long)(a.st_size + b.st_size);
    const long budget = 264 * 1024;
    printf("  %-44s %10ld B  (wlcoord %ld + libwcplat.so %ld)   budget %ld B: %s\n",
           "stripped size, daemon + platform", total, (long)a.st_size, (long)b.st_size, budget,
           total <= budget ? "within" : "OVER");
    // The nl80211 link's module beside the library, mapped by a daemon on
    // that link only.
    std::string m = l.substr(0, l.rfind('/')) + "/wcplat-nl80211.so", ms = g_tmp + "/nl80211.stripped";
    struct stat c;
    if (stat(m.c_str(), &c) == 0) {
        run_tool({"strip", "-o", ms, m});
        if (stat(ms.c_str(), &c) == 0)
            printf("    (and wcplat-nl80211.so, loaded by the nl80211 link only: %ld B)\n",
                   (long)c.st_size);
    }
    if (total > budget || !g_smoke) {
        for (const std::string &f : {ds, ls}) {
            printf("    size -A %s (sections over 1 KiB):\n", f.c_str());
            std::istringstream in(run_tool({"size", "-A", f}));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream w(line);
                std::string name;
                long sz = 0;
                w >> name >> sz;
                if (sz >= 1024 || name == "Total")
                    printf("      %s\n", line.c_str());
            }
        }
        printf("    largest symbols of libwcplat.so (nm --size-sort, unstripped):\n");
        std::istringstream in(run_tool({"nm", "-C", "--size-sort", "-S", l}));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        for (size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); i++)
            printf("      %s\n", lines[i].c_str());
    }
}

void idle_figure(Child &d, double settle_ms, double window_ms)
{
    Child s = start_skeleton();
    poll(nullptr, 0, (int)settle_ms); // settle: the window starts after it
    std::map<std::string, std::string> names;
    auto d0 = switches(d->pid(), &names), s0 = switches(s->pid());
    poll(nullptr, 0, (int)window_ms); // the measured window
    auto d1 = switches(d->pid()), s1 = switches(s->pid());
    long dsum = 0, ssum = 0;
    std::string detail;
    for (const auto &t : d1) {
        long delta = t.second - (d0.count(t.first) ? d0[t.first] : 0);
        dsum += delta;
        if (delta)
            detail += " " + names[t.first] + "(" + t.first + ")=" + std::to_string(delta);
    }
    for (const auto &t : s1)
        ssum += t.second - (s0.count(t.first) ? s0[t.first] : 0);
    printf("  %-44s %10ld     baseline %10ld      (%d threads, %.0f s window)   target 0\n",
           "idle wake-ups, heartbeat off, driver quiet", dsum, ssum, (int)d1.size(),
           window_ms / 1000);
    if (!detail.empty())
        printf("    by thread:%s\n", detail.c_str());
    kill(s->pid(), SIGTERM);
    wait_exit(s, 5000);
}

long switch_sum(pid_t pid)
{
    long n = 0;
    for (const auto &t : switches(pid))
        n += t.second;
    return n;
}

// Baseline of the load: the work of the measured path without the daemon's
// logic. On a line from its pipe a "driver" process sends the frames of a
// table of `r` (a handshake answer, each wiphy, each interface; sizes as on
// the driver link) over a SEQPACKET socket to a "daemon" process, which
// copies each into a table and logs one line per frame to a file (the
// daemon logs a line per interface and per wiphy at the default level).
// The runner sees the last line through inotify.
struct TableBaseline {
    pid_t driver = -1, receiver = -1;
    int cmd = -1;
    int frames = 0;
    std::string file;
};

constexpr size_t kBaseLine = 64; // bytes of each line of the receiver

TableBaseline start_table_baseline(Radios r)
{
    TableBaseline b;
    b.frames = 1 + r.wiphys * (1 + r.ifaces);
    b.file = g_tmp + "/table-baseline.log";
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(p, O_CLOEXEC) != 0)
        die("socketpair/pipe2: " + std::string(strerror(errno)));
    int out = open(b.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        die("open " + b.file + ": " + strerror(errno));
    b.driver = fork();
    if (b.driver == 0) {
        place_child();
        close(p[1]);
        close(sv[1]);
        char line[64];
        uint8_t frame[96] = {};
        while (read(p[0], line, sizeof line) > 0) {
            if (send(sv[0], frame, 32, 0) != 32)
                _exit(1);
            for (int w = 0; w < r.wiphys; w++) {
                if (send(sv[0], frame, 96, 0) != 96)
                    _exit(1);
                for (int i = 0; i < r.ifaces; i++)
                    if (send(sv[0], frame, 64, 0) != 64)
                        _exit(1);
            }
        }
        _exit(0);
    }
    b.receiver = fork();
    if (b.receiver == 0) {
        place_child();
        close(p[0]);
        close(p[1]);
        close(sv[0]);
        static uint8_t table[WC_MAX_WIPHY * (WC_MAX_IFACE + 1) + 1][96];
        uint8_t frame[128];
        char line[kBaseLine + 1];
        for (unsigned n = 0;; n++) {
            ssize_t got = recv(sv[1], frame, sizeof frame, 0);
            if (got <= 0)
                _exit(0);
            memcpy(table[n % (sizeof table / sizeof table[0])], frame, (size_t)got);
            snprintf(line, sizeof line, "%-*s\n", (int)kBaseLine - 1,
                     ("frame " + std::to_string(n) + " of " + std::to_string(got) + " B stored").c_str());
            if (write(out, line, kBaseLine) != (ssize_t)kBaseLine)
                _exit(1);
        }
    }
    if (b.driver < 0 || b.receiver < 0)
        die("fork: " + std::string(strerror(errno)));
    close(sv[0]);
    close(sv[1]);
    close(p[0]);
    close(out);
    b.cmd = p[1];
    return b;
}

// One load of the baseline: from the line to the last line in the file.
double table_baseline_once(TableBaseline &b)
{
    struct stat st;
    if (stat(b.file.c_str(), &st) != 0)
        die("stat " + b.file);
    off_t want = st.st_size + (off_t)(b.frames * kBaseLine);
    drain_inotify();
    double t0 = now_us();
    if (write(b.cmd, "load\n", 5) != 5)
        die("write to the baseline driver");
    for (;;) {
        if (stat(b.file.c_str(), &st) == 0 && st.st_size >= want)
            return (now_us() - t0) / 1000;
        pollfd p = {g_inotify, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            die("the table baseline did not complete");
        drain_inotify();
    }
}

void stop_table_baseline(TableBaseline &b)
{
    close(b.cmd); // the driver ends, then the receiver at the socket's end
    int st;
    waitpid(b.driver, &st, 0);
    waitpid(b.receiver, &st, 0);
}

// drvsim "load" after an unload cycle, until the user's state: init_done
// full and every radio in the table. The moment of the handshake bit is
// printed beside it.
void load_figure(Child &d, Child &drv, Radios r, int reps)
{
    Watch w{d->pid(), 0};
    std::vector<double> full, bits, base;
    TableBaseline tb = start_table_baseline(r);
    for (int i = 0; i < reps; i++) {
        // The driver goes away; the cycle runs to its end (HELLO held, the
        // services initialised again, bit 0 clear).
        size_t mark = drv->output().size();
        write_line(drv, "unload");
        if (drv->wait_text("held", 10000, mark) == std::string::npos)
            die("drvsim did not see the daemon's new HELLO");
        if (wait_bits(w, 0x3f, 0x3e, 10000, 5) < 0)
            die("the services did not re-initialise after the unload");
        if (table_complete(w, r.wiphys, r.ifaces))
            die("the radio table is still complete after the unload");
        auto measured = [&] {
            drain_inotify();
            size_t m = drv->output().size();
            double t0 = now_us(), at_bits = -1;
            write_line(drv, "load");
            double t1 = wait_ready(w, drv, r, m, 10000, &at_bits);
            if (t1 < 0)
                die("init_done full and the radio table did not come after load");
            full.push_back((t1 - t0) / 1000);
            bits.push_back((at_bits - t0) / 1000);
        };
        if (i % 2 == 0) {
            measured();
            base.push_back(table_baseline_once(tb));
        } else {
            base.push_back(table_baseline_once(tb));
            measured();
        }
    }
    stop_table_baseline(tb);
    char what[64];
    snprintf(what, sizeof what, "load to table + 0x3f, %d x %d", r.wiphys, r.ifaces);
    print_row(what, median(full), "ms", median(base),
              "target < 5 ms (baseline: same frames over SEQPACKET, stored, logged)");
    printf("    (init_done full alone, the handshake bit: %.3f ms; table %d frames)\n",
           median(bits), tb.frames);
}

Child start_drvsim(Radios r)
{
    Child drv = spawn({g_build + "/bin/wlcoord-drvsim", "--wiphys", std::to_string(r.wiphys),
                       "--ifaces", std::to_string(r.ifaces), "--quiet", "wlan0"},
                      {}, true, true);
    if (drv->wait_text("listening on", 5000, 0) == std::string::npos)
        die("wlcoord-drvsim did not start");
    return drv;
}

void stop_drvsim(Child &drv)
{
    write_line(drv, "quit");
    if (wait_exit(drv, 5000) < 0)
        kill_and_reap(drv);
}

void stop_daemon(Child &d)
{
    kill(d->pid(), SIGTERM);
    if (wait_exit(d, 10000) < 0)
        kill_and_reap(d);
}

} // namespace

// The loops' heartbeat at its default period (10 s) beside the same daemon
// with it off, idle with the driver connected and quiet: wake-ups (context
// switches of every thread) per minute and CPU time per hour, each side
// over the same window, alternating which runs first.
void heartbeat_figure(Child &drv, Radios r, int reps, double window_ms)
{
    std::vector<double> on_wake, off_wake, on_cpu, off_cpu;
    for (int i = 0; i < reps; i++) {
        for (int k = 0; k < 2; k++) {
            bool on = (i + k) % 2 == 0;
            Child d = start_daemon("1", on);
            Watch w{d->pid(), 0};
            double bits;
            if (wait_ready(w, drv, r, 0, 10000, &bits) < 0)
                die("the daemon did not get ready with the driver");
            poll(nullptr, 0, g_smoke ? 200 : 1000);  // settle
            long s0 = switch_sum(d->pid());
            double c0 = cpu_ns(d->pid());
            poll(nullptr, 0, (int)window_ms);  // the measured window
            long s1 = switch_sum(d->pid());
            double c1 = cpu_ns(d->pid());
            stop_daemon(d);
            (on ? on_wake : off_wake).push_back((double)(s1 - s0) * 60000.0 / window_ms);
            // Seconds of CPU per hour, in ms.
            (on ? on_cpu : off_cpu).push_back((c1 - c0) / 1e6 * 3600000.0 / window_ms);
        }
    }
    char what[96];
    snprintf(what, sizeof what, "heartbeat: idle wake-ups per minute (%.0f s)", window_ms / 1000);
    print_row(what, median(on_wake), "/mn", median(off_wake), "(baseline: heartbeat off)");
    print_row("heartbeat: CPU per hour idle", median(on_cpu), "ms", median(off_cpu),
              "(baseline: heartbeat off)");
}

int main(int argc, char **argv)
{
    int a = 1;
    if (a < argc && strcmp(argv[a], "--smoke") == 0) {
        g_smoke = true;
        a++;
    }
    if (a + 1 < argc && strcmp(argv[a], "--other") == 0) {
        g_other.dir = argv[a + 1];
        a += 2;
    }
    if (a >= argc) {
        fprintf(stderr, "usage: procbench_runner [--smoke] [--other OTHER-BUILD] BUILD-DIR\n");
        return 2;
    }
    g_build = argv[a];
    g_main.dir = g_build;
    // BENCH_DAEMON: an installed daemon (run-deb.sh) timed with this
    // build's drvsim and skeleton.
    const char *daemon = getenv("BENCH_DAEMON");
    g_main.program = daemon && *daemon ? daemon : g_build + "/bin/wlcoord";
    g_other.program = g_other.dir + "/bin/wlcoord";
    if (geteuid() != 0) {
        printf("procbench: skipped, needs root for a private network namespace\n");
        return 0;
    }
    if (!wct::isolated())
        die("cannot make private network and mount namespaces (see wct::isolated)");
    signal(SIGPIPE, SIG_IGN);
    g_pinned = wct::pin_first(&g_child_cpus);
    char tmpl[] = "/tmp/procbench.XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    g_tmp = tmpl;
    std::ofstream(g_tmp + "/wlcoord.conf")
        << "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 1\n[energy]\nenable = 1\n"
           "[admctrl]\nenable = 1\n[detsched]\nenable = 1\n[erp]\nenable = 1\n";
    // Linked as the build's own daemon is: not a floor for another one.
    g_skeleton_libs = g_main.program == g_build + "/bin/wlcoord" &&
                      access((g_build + "/bin/procbench_skeleton_libs").c_str(), X_OK) == 0;
    open_notify();
    g_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(g_inotify, g_tmp.c_str(), IN_MODIFY | IN_CREATE);
    find_symbols(g_main);
    if (!g_other.dir.empty())
        find_symbols(g_other);
    // Freshly linked files sit dirty in the page cache, and a page of them
    // mapped by one process alone counts as Private_Dirty there: write
    // them back first, as on an installed system.
    for (const std::string &top : {g_main.dir, g_other.dir})
        for (const char *sub : {"/bin", "/lib", "/plugins"})
            if (!top.empty())
                for_files(top + sub, 2, [](const std::string &path) {
                    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0 && fsync(fd) != 0)
                        fprintf(stderr, "procbench: fsync %s: %s (private dirty may read high)\n",
                                path.c_str(), strerror(errno));
                    if (fd >= 0)
                        close(fd);
                });

    const int reps = g_smoke ? 3 : 21;
    printf("procbench: %d repetitions, sides alternating, medians; build %s, daemon %s\n", reps,
           g_build.c_str(), g_main.program.c_str());

    Radios small = {2, 2}, big = {WC_MAX_WIPHY, WC_MAX_IFACE};
    Child drv = start_drvsim(small);
    StartFigures f;
    start_and_stop(reps, drv, small, &f);
    print_row("fork+exec to five services in loops (0x3e)", median(f.d.svc_ms), "ms",
              median(f.skel_ms), "target < 10 ms (baseline: C skeleton to ready)");
    if (g_skeleton_libs)
        print_row("  the same", median(f.d.svc_ms), "ms", median(f.skel_libs_ms),
                  "(baseline: the skeleton with the daemon's libraries: " WCB_SKELETON_LIBS ")");
    print_row("fork+exec to ready with driver, 2 x 2", median(f.d.full_ms), "ms", median(f.skel_ms),
              "(init_done 0x3f and the radio table complete)");
    printf("    (to init_done 0x3f alone: %.3f ms)\n", median(f.d.bits_ms));
    print_levels("fork+exec to reported ready", f.ready_l2_ms, f.ready_l1_ms, f.ready_off_ms,
                 median(f.skel_ms), "(NOTIFY_SOCKET, init_done 0x3f)", "the start-up's lines");
    print_row("SIGTERM to exit, five services", median(f.d.term_ms), "ms", median(f.term_base_ms),
              "target < 5 ms  (baseline: skeleton, default action)");
    if (g_skeleton_libs)
        print_row("  the same", median(f.d.term_ms), "ms", median(f.term_libs_ms),
                  "(baseline: the skeleton with the daemon's libraries)");
    print_levels("SIGTERM to exit, reporting", f.term_l2n_ms, f.term_l1_ms, f.term_off_ms,
                 median(f.term_base_ms), "(the daemons timed to the readiness report)",
                 "the shutdown's lines");
    print_levels("CPU time, fork to reported ready", f.cpu_l2_ms, f.cpu_l1_ms, f.cpu_off_ms,
                 median(f.cpu_skel_ms), "(all threads, user + system; baseline: skeleton to ready)",
                 "CPU time of the start-up's lines");
    print_row("CPU time, SIGTERM to exit", median(f.cpu_term_ms), "ms", median(f.cpu_term_base_ms),
              "(level 2, the daemon of the first rows)");
    print_levels("CPU time, SIGTERM to exit", f.cpu_term_l2_ms, f.cpu_term_l1_ms, f.cpu_term_off_ms,
                 median(f.cpu_term_base_ms), "(the daemons timed to the readiness report)",
                 "CPU time of the shutdown's lines");
    double rss = median(f.d.rss_kb), rss_b = median(f.rss_base_kb);
    double dirty = median(f.d.dirty_kb), dirty_b = median(f.dirty_base_kb);
    print_row("resident memory (VmRSS)", rss / 1024, "MiB", rss_b / 1024,
              rss <= 1.3 * rss_b ? "goal ratio <= 1.3: met" : "goal ratio <= 1.3: NOT met");
    print_row("private dirty memory (smaps_rollup)", dirty / 1024, "MiB", dirty_b / 1024,
              dirty <= 1.5 * dirty_b ? "goal ratio <= 1.5: met" : "goal ratio <= 1.5: NOT met");
    print_row("virtual size (VmSize)", median(f.d.vsz_kb) / 1024, "MiB", median(f.vsz_base_kb) / 1024,
              "");
    printf("    (threads: daemon %d, skeleton %d)\n", f.d.threads, f.threads_base);
    if (!g_other.dir.empty()) {
        // The other build beside this one (baseline: the other build).
        const DaemonFigures &o = f.other;
        printf("  this build against the other build %s, same alternation:\n", g_other.dir.c_str());
        print_row("fork+exec to five services in loops (0x3e)", median(f.d.svc_ms), "ms",
                  median(o.svc_ms), "(baseline: the other build)");
        print_row("fork+exec to ready with driver, 2 x 2", median(f.d.full_ms), "ms",
                  median(o.full_ms), "");
        print_row("SIGTERM to exit, five services", median(f.d.term_ms), "ms", median(o.term_ms), "");
        print_row("resident memory (VmRSS)", rss / 1024, "MiB", median(o.rss_kb) / 1024, "");
        print_row("private dirty memory (smaps_rollup)", dirty / 1024, "MiB", median(o.dirty_kb) / 1024,
                  "");
        printf("    (the other build against the skeleton: 0x3e %.2f, RSS %.2f, Private_Dirty "
               "%.2f)\n",
               median(o.svc_ms) / median(f.skel_ms), median(o.rss_kb) / rss_b,
               median(o.dirty_kb) / dirty_b);
    }
    fputs(f.mappings.c_str(), stdout);
    size_figure();

    // One daemon for the idle window and the loads, at the default level.
    {
        Child d = start_daemon("1");
        Watch w{d->pid(), 0};
        double bits;
        if (wait_ready(w, drv, small, 0, 10000, &bits) < 0)
            die("the daemon did not get ready with the driver");
        idle_figure(d, g_smoke ? 200 : 1000, g_smoke ? 1000 : 10000);
        load_figure(d, drv, small, reps);
        stop_daemon(d);
    }
    heartbeat_figure(drv, small, g_smoke ? 1 : 3, g_smoke ? 2000 : 30000);
    stop_drvsim(drv);

    // The largest table: ten wiphys of sixteen interfaces.
    drv = start_drvsim(big);
    {
        size_t mark = drv->output().size();
        Child d = start_daemon("1");
        Watch w{d->pid(), 0};
        double bits;
        if (wait_ready(w, drv, big, mark, 10000, &bits) < 0)
            die("the daemon did not get ready with the 10 x 16 driver");
        load_figure(d, drv, big, reps);
        stop_daemon(d);
    }
    stop_drvsim(drv);

    std::string rm = g_tmp;
    run_tool({"rm", "-rf", "--", rm});
    return 0;
}
