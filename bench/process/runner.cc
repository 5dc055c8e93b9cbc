// Whole-process figures of the daemon, each beside a baseline measured in
// the same run (medians of interleaved repetitions):
//
//   start-up   fork+exec of wlcoord until init_done holds the five
//              services (0x3e)        | fork+exec of a trivial process to exit
//   shutdown   SIGTERM until exit     | SIGTERM of the skeleton until exit
//   memory     VmRSS, Private_Dirty   | the skeleton (seven threads in epoll_wait)
//   size       stripped wlcoord + libwcplat.so (no baseline: a budget)
//   idle       context switches of every thread over a window, driver
//              connected and quiet    | the skeleton over the same window
//   reload     drvsim "load" until init_done is full (0x3f)
//                                     | a line through cat into a file, seen
//                                       by inotify
//
// How a moment is observed: the runner watches the daemon's WCR_DBG_FILE
// with inotify and, at every change, reads service_data.init_done straight
// from the daemon's memory (process_vm_readv at the address of the exported
// symbol). The daemon runs unchanged; at log level 2 a line follows the
// moment each service sets its bit ("wc_run : N : starting"), and at level
// 1 the handshake line follows bit 0. Exits are seen through a pidfd.
//
// Everything runs in a network namespace of the runner's own (port 7797 and
// the driver-link name are private), so it needs root.
//
//   procbench_runner [--smoke] BUILD-DIR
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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wlcoord/service.h"

extern char **environ;

namespace {

bool g_smoke = false;
std::string g_build;
std::string g_tmp;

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

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "procbench: %s\n", why.c_str());
    exit(1);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ---- child processes ----

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int in = -1;  // its standard input (write end), or -1
    int out = -1; // its standard output (read end), or -1
    std::string buf;
};

// Starts argv with the environment plus `env`; stdin and stdout on pipes
// when asked, otherwise /dev/null; stdout to `out_file` when given.
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            bool pipe_in, bool pipe_out, const std::string &out_file = "")
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((pipe_in && pipe2(in, O_CLOEXEC) != 0) || (pipe_out && pipe2(out, O_CLOEXEC) != 0))
        die("pipe2: " + std::string(strerror(errno)));
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto &x : env)
            if (kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> av, ev;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : envs)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int outfd = out_file.empty() ? -1 : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c;
    c.pid = fork();
    if (c.pid < 0)
        die("fork: " + std::string(strerror(errno)));
    if (c.pid == 0) {
        dup2(pipe_in ? in[0] : devnull, 0);
        dup2(pipe_out ? out[1] : (outfd >= 0 ? outfd : devnull), 1);
        dup2(devnull, 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    close(devnull);
    if (outfd >= 0)
        close(outfd);
    if (pipe_in) {
        close(in[0]);
        c.in = in[1];
    }
    if (pipe_out) {
        close(out[1]);
        c.out = out[0];
        fcntl(c.out, F_SETFL, O_NONBLOCK);
    }
    c.pidfd = (int)syscall(SYS_pidfd_open, c.pid, 0);
    if (c.pidfd < 0)
        die("pidfd_open: " + std::string(strerror(errno)));
    return c;
}

// Waits until the child ended; returns the moment the pidfd said so, or a
// negative value after `timeout_ms`.
double wait_exit(Child &c, int timeout_ms)
{
    pollfd p = {c.pidfd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    double t = now_us();
    int st;
    waitpid(c.pid, &st, 0);
    close(c.pidfd);
    if (c.in >= 0)
        close(c.in);
    if (c.out >= 0)
        close(c.out);
    c = Child{};
    return t;
}

void kill_and_reap(Child &c)
{
    if (c.pid <= 0)
        return;
    kill(c.pid, SIGKILL);
    wait_exit(c, 5000);
}

void write_line(Child &c, const std::string &line)
{
    std::string l = line + "\n";
    if (write(c.in, l.data(), l.size()) != (ssize_t)l.size())
        die("write to child: " + std::string(strerror(errno)));
}

// Waits for `text` in the child's output after offset `from`; returns the
// offset after it, or npos.
size_t wait_output(Child &c, const std::string &text, size_t from, int timeout_ms)
{
    double deadline = now_us() + timeout_ms * 1000.0;
    for (;;) {
        char tmp[4096];
        ssize_t n;
        while ((n = read(c.out, tmp, sizeof tmp)) > 0)
            c.buf.append(tmp, (size_t)n);
        size_t at = c.buf.find(text, from);
        if (at != std::string::npos)
            return at + text.size();
        double left = deadline - now_us();
        if (left <= 0 || n == 0)
            return std::string::npos;
        pollfd p = {c.out, POLLIN, 0};
        poll(&p, 1, (int)(left / 1000) + 1);
    }
}

// Runs a tool to its end and returns its output.
std::string run_tool(const std::vector<std::string> &argv)
{
    std::vector<std::string> a = argv;
    if (a[0].find('/') == std::string::npos)
        for (const char *dir : {"/usr/bin/", "/bin/"})
            if (access((dir + a[0]).c_str(), X_OK) == 0) {
                a[0] = dir + a[0];
                break;
            }
    Child c = spawn(a, {}, false, true);
    std::string out;
    for (;;) {
        pollfd p = {c.out, POLLIN, 0};
        poll(&p, 1, 10000);
        char tmp[65536];
        ssize_t n = read(c.out, tmp, sizeof tmp);
        if (n > 0) {
            out.append(tmp, (size_t)n);
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN))
            break;
    }
    wait_exit(c, 10000);
    return out;
}

// ---- the daemon's memory and /proc ----

uint64_t g_service_data_off; // st_value of service_data in wlcoord

void find_symbol()
{
    std::string out = run_tool({"nm", "-D", "--defined-only", g_build + "/bin/wlcoord"});
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string addr, type, name;
        w >> addr >> type >> name;
        if (name == "service_data") {
            g_service_data_off = strtoull(addr.c_str(), nullptr, 16);
            return;
        }
    }
    die("no service_data in the dynamic symbols of wlcoord (nm -D)");
}

// Load address of wlcoord in process pid (0 while not yet mapped).
uint64_t load_base(pid_t pid)
{
    static std::string real;
    if (real.empty()) {
        char *r = realpath((g_build + "/bin/wlcoord").c_str(), nullptr);
        real = r ? r : "";
        free(r);
    }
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
};

// init_done of the watched daemon, or -1 while it cannot be read yet.
int init_done(Watch &w)
{
    if (!w.base)
        w.base = load_base(w.pid);
    if (!w.base)
        return -1;
    uint16_t v = 0;
    iovec local = {&v, sizeof v};
    iovec remote = {reinterpret_cast<void *>(w.base + g_service_data_off +
                                             offsetof(wc_service_data, init_done)),
                    sizeof v};
    if (process_vm_readv(w.pid, &local, 1, &remote, 1, 0) != (ssize_t)sizeof v)
        return -1;
    return v;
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
            std::string comm = read_file(t + "/comm");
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

Child start_daemon(const char *levels)
{
    unlink(log_path().c_str());
    drain_inotify();
    return spawn({g_build + "/bin/wlcoord", "-C", g_tmp + "/wlcoord.conf"},
                 {"WCR_DBG_FILE=" + log_path(), std::string("WCR_DBG_LEVELS=") + levels,
                  "WCR_PLUGIN_PERIOD_MS=0"},
                 false, false);
}

Child start_skeleton()
{
    Child s = spawn({g_build + "/bin/procbench_skeleton"}, {}, false, true);
    if (wait_output(s, "ready", 0, 5000) == std::string::npos)
        die("the skeleton did not get ready");
    return s;
}

void print_row(const char *what, double v, const char *unit, double base, const char *target)
{
    printf("  %-44s %10.3f %-3s  baseline %10.3f %-3s  ratio %6.2f   %s\n", what, v, unit, base,
           unit, base > 0 ? v / base : 0.0, target);
}

// ---- the figures ----

struct StartFigures {
    std::vector<double> start_ms, start_base_ms, true_ms, term_ms, term_base_ms;
    std::vector<double> rss_kb, dirty_kb, rss_base_kb, dirty_base_kb;
    int threads = 0;
};

void start_and_stop(int reps, StartFigures *f)
{
    for (int i = 0; i < reps; i++) {
        // Baseline: a trivial C++ process (the skeleton's "--exit", with the
        // daemon's runtime libraries) from fork to its exit.
        double t0 = now_us();
        Child t = spawn({g_build + "/bin/procbench_skeleton", "--exit"}, {}, false, false);
        double t1 = wait_exit(t, 5000);
        if (t1 < 0)
            die("the trivial process did not exit");
        f->start_base_ms.push_back((t1 - t0) / 1000);
        // And a C program's: what the C++ runtime adds to any start.
        t0 = now_us();
        t = spawn({"/bin/true"}, {}, false, false);
        t1 = wait_exit(t, 5000);
        if (t1 < 0)
            die("/bin/true did not exit");
        f->true_ms.push_back((t1 - t0) / 1000);

        // The daemon from fork until the five services are initialised.
        t0 = now_us();
        Child d = start_daemon("2");
        Watch w{d.pid, 0};
        t1 = wait_bits(w, 0x3e, 0x3e, 10000);
        if (t1 < 0)
            die("the daemon's services did not get ready (see " + log_path() + ")");
        f->start_ms.push_back((t1 - t0) / 1000);

        // Memory once the driver handshake is done too and the start-up
        // has settled.
        if (wait_bits(w, 0x3f, 0x3f, 10000, 5) < 0)
            die("no handshake with wlcoord-drvsim");
        poll(nullptr, 0, 200); // a measurement pause, not a synchronisation
        f->rss_kb.push_back((double)status_kb(d.pid, "status", "VmRSS:"));
        f->dirty_kb.push_back((double)status_kb(d.pid, "smaps_rollup", "Private_Dirty:"));
        f->threads = (int)switches(d.pid).size();

        Child s = start_skeleton();
        poll(nullptr, 0, 50);
        f->rss_base_kb.push_back((double)status_kb(s.pid, "status", "VmRSS:"));
        f->dirty_base_kb.push_back((double)status_kb(s.pid, "smaps_rollup", "Private_Dirty:"));

        // SIGTERM until the exit, daemon and skeleton in turn.
        t0 = now_us();
        kill(d.pid, SIGTERM);
        t1 = wait_exit(d, 10000);
        if (t1 < 0)
            die("the daemon did not exit on SIGTERM");
        f->term_ms.push_back((t1 - t0) / 1000);
        t0 = now_us();
        kill(s.pid, SIGTERM);
        t1 = wait_exit(s, 10000);
        f->term_base_ms.push_back((t1 - t0) / 1000);
    }
}

void size_figure()
{
    std::string d = g_build + "/bin/wlcoord", l = g_build + "/lib/libwcplat.so";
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
    auto d0 = switches(d.pid, &names), s0 = switches(s.pid);
    poll(nullptr, 0, (int)window_ms); // the measured window
    auto d1 = switches(d.pid), s1 = switches(s.pid);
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
           "idle wake-ups, driver connected and quiet", dsum, ssum, (int)d1.size(),
           window_ms / 1000);
    if (!detail.empty())
        printf("    by thread:%s\n", detail.c_str());
    kill(s.pid, SIGTERM);
    wait_exit(s, 5000);
}

void reload_figure(Child &d, Child &drv, int reps)
{
    Watch w{d.pid, 0};
    std::vector<double> v, base;
    Child cat = spawn({"/bin/cat"}, {}, true, false, g_tmp + "/cat.out");
    for (int i = 0; i < reps; i++) {
        // The driver goes away; the cycle runs to its end (HELLO held, the
        // services initialised again, bit 0 clear).
        size_t mark = drv.buf.size();
        write_line(drv, "unload");
        if (wait_output(drv, "held", mark, 10000) == std::string::npos)
            die("drvsim did not see the daemon's new HELLO");
        if (wait_bits(w, 0x3f, 0x3e, 10000, 5) < 0)
            die("the services did not re-initialise after the unload");
        drain_inotify();
        double t0 = now_us();
        write_line(drv, "load");
        double t1 = wait_bits(w, 0x3f, 0x3f, 10000);
        if (t1 < 0)
            die("init_done did not become full after load");
        v.push_back((t1 - t0) / 1000);

        // Baseline: a line through one process into a file, seen by inotify.
        drain_inotify();
        struct stat st0;
        stat((g_tmp + "/cat.out").c_str(), &st0);
        t0 = now_us();
        write_line(cat, "load");
        for (;;) {
            pollfd p = {g_inotify, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                die("no inotify event for the baseline file");
            drain_inotify();
            struct stat st1;
            if (stat((g_tmp + "/cat.out").c_str(), &st1) == 0 && st1.st_size > st0.st_size)
                break;
        }
        base.push_back((now_us() - t0) / 1000);
    }
    close(cat.in);
    cat.in = -1;
    wait_exit(cat, 5000);
    print_row("drvsim load to init_done 0x3f", median(v), "ms", median(base),
              "target < 5 ms   (baseline: line via cat into a file)");
}

bool isolate()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int a = 1;
    if (a < argc && strcmp(argv[a], "--smoke") == 0) {
        g_smoke = true;
        a++;
    }
    if (a >= argc) {
        fprintf(stderr, "usage: procbench_runner [--smoke] BUILD-DIR\n");
        return 2;
    }
    g_build = argv[a];
    if (geteuid() != 0) {
        printf("procbench: skipped, needs root for a private network namespace\n");
        return 0;
    }
    if (!isolate())
        die("cannot make a private network namespace: " + std::string(strerror(errno)));
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/procbench.XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    g_tmp = tmpl;
    std::ofstream(g_tmp + "/wlcoord.conf")
        << "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 1\n[energy]\nenable = 1\n"
           "[admctrl]\nenable = 1\n[detsched]\nenable = 1\n[erp]\nenable = 1\n";
    g_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(g_inotify, g_tmp.c_str(), IN_MODIFY | IN_CREATE);
    find_symbol();
    // Freshly linked files sit dirty in the page cache, and a page of them
    // mapped by one process alone counts as Private_Dirty there: write
    // them back first, as on an installed system.
    int bfd = open(g_build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bfd < 0 || syncfs(bfd) != 0)
        fprintf(stderr, "procbench: syncfs %s: %s (private dirty may read high)\n", g_build.c_str(),
                strerror(errno));
    if (bfd >= 0)
        close(bfd);

    Child drv = spawn({g_build + "/bin/wlcoord-drvsim", "--wiphys", "2", "--ifaces", "2", "--quiet", "wlan0"},
                      {}, true, true);
    if (wait_output(drv, "listening on", 0, 5000) == std::string::npos)
        die("wlcoord-drvsim did not start");

    const int reps = g_smoke ? 3 : 21;
    printf("procbench: %d interleaved repetitions, medians; build %s\n", reps, g_build.c_str());

    StartFigures f;
    start_and_stop(reps, &f);
    print_row("fork+exec to five services ready (0x3e)", median(f.start_ms), "ms",
              median(f.start_base_ms), "target < 10 ms (baseline: trivial C++ process to exit)");
    printf("    (fork+exec of /bin/true to its exit: %.3f ms)\n", median(f.true_ms));
    print_row("SIGTERM to exit, five services", median(f.term_ms), "ms", median(f.term_base_ms),
              "target < 5 ms  (baseline: skeleton, default action)");
    print_row("resident memory (VmRSS)", median(f.rss_kb) / 1024, "MiB",
              median(f.rss_base_kb) / 1024, "target ratio <= 1.3 (baseline: skeleton)");
    printf("  %-44s %10.3f MiB  baseline %10.3f MiB                 target < 1 MiB  (%d threads)\n",
           "private dirty memory (smaps_rollup)", median(f.dirty_kb) / 1024,
           median(f.dirty_base_kb) / 1024, f.threads);
    size_figure();

    // One daemon for the idle window and the reloads, at the default level.
    Child d = start_daemon("1");
    Watch w{d.pid, 0};
    if (wait_bits(w, 0x3f, 0x3f, 10000, 5) < 0)
        die("the daemon did not get ready with the driver");
    idle_figure(d, g_smoke ? 200 : 1000, g_smoke ? 1000 : 10000);
    reload_figure(d, drv, reps);
    kill(d.pid, SIGTERM);
    if (wait_exit(d, 10000) < 0)
        kill_and_reap(d);

    write_line(drv, "quit");
    if (wait_exit(drv, 5000) < 0)
        kill_and_reap(drv);
    std::string rm = g_tmp;
    run_tool({"rm", "-rf", "--", rm});
    return 0;
}
