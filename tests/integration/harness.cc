// SPDX-License-Identifier: MIT
#include "harness.h"
#include "emulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Runs the daemon and its tools as child processes and waits, against deadlines, for what they
// print, log or exit with. A Process owns one child and its pipes; a Daemon joins a Process to a
// TempDir holding its configuration, log, stderr and socket. Before main, a constructor tries to
// move the test into private network and mount namespaces, which daemons with their own plugin set
// need because those plugins are bind-mounted over the plugin directory. The status -2 marks a
// child not yet reaped, and the waiting, killing and clean-up code all depend on it.
extern char **environ;

namespace wct {

namespace {

// On a cross build the daemon and the tools run through the emulator
// (emulator.h). The dynamic loader's variables are handed to the guest only
// (-E): in the emulator's own environment they would make the build
// machine's loader try to preload the target's libraries.
std::vector<std::string> add_emulator(const std::vector<std::string> &argv,
                                      std::vector<std::string> &envs)
{
    // The trailing slash makes the prefix test stop at a directory boundary: with build tree /b,
    // /b/bin/x goes through the emulator while /b2/bin/x, like a host tool such as python3, runs
    // directly.
    const std::string build = std::string(WCT_BUILD_DIR) + "/";
    if (std::string(WCT_EMULATOR).empty() || argv.empty() ||
        argv[0].compare(0, build.size(), build) != 0)
        return argv;
    std::vector<std::string> pre;
    for (auto it = envs.begin(); it != envs.end();) {
        if (it->rfind("LD_PRELOAD=", 0) == 0 || it->rfind("LD_LIBRARY_PATH=", 0) == 0) {
            pre.push_back("-E");
            pre.push_back(*it);
            it = envs.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::string> args = emulated(pre);
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

// Stays false on every early return below. The constant initializer matters: the constructor may
// run before dynamic initialization, which could overwrite what it stored.
bool g_isolated = false;

// Runs before main and before any thread: unshare needs a single thread.
// Under emulation the emulator's own threads are there already, so the
// test is started inside new namespaces instead (WCT_UNSHARED, set by the
// build: tests/integration/CMakeLists.txt) and only brings up loopback.
__attribute__((constructor)) void isolate()
{
    if (geteuid() != 0 || getenv("WCT_NO_ISOLATION"))
        return;
    if (!getenv("WCT_UNSHARED")) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return;
        // A new mount namespace inherits shared propagation, so without this step a later bind
        // mount could spread back to the machine's own namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
    }
    // Loopback is down in a new network namespace, so local addresses do not work until IFF_UP is
    // set. The socket only serves the ioctls, and the flags are read first to keep the others.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        g_isolated = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
}

int64_t now_ms()   // 64-bit: a 32-bit long overflows after 24.8 days of uptime
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns the offset just past the match, not its start, so the result can be passed back as
// `from` to find the next one. In "a\nready\n" the pattern "ready" matches at 2 with length 5 and
// gives 7; searching again from 7 gives npos. `^` also matches at `from` itself, even in mid-line.
size_t search(const std::string &text, const std::string &re, size_t from)
{
    if (from > text.size())
        return std::string::npos;
    std::regex r(re, std::regex::ECMAScript | std::regex::multiline);
    std::smatch m;
    auto begin = text.begin() + (long)from;
    if (std::regex_search(begin, text.end(), m, r))
        return from + (size_t)m.position(0) + (size_t)m.length(0);
    return std::string::npos;
}

bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Closed before the state is tested, so that an error in the final flush also makes the result
    // false.
    out.close();
    chmod(to.c_str(), 0755);
    return (bool)out;
}

// Skipping names that start with a dot leaves out "." and "..". An unreadable or vanished
// directory gives -1, distinct from 0 for an empty one.
int dir_entries(const std::string &path)
{
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

} // namespace

const char *const kSamplePlugins[5] = {"libpmlo.so", "libdetsched.so", "libadmctrl.so",
                                       "libenergysvc.so", "liberpservice.so"};

// A file that cannot be opened reads as "", which lets wait_log poll for a log the daemon has not
// created yet.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> plugins_with_fault(const std::string &fault_case,
                                                      const std::string &file)
{
    std::map<std::string, std::string> p;
    for (const char *f : kSamplePlugins)
        p[f] = build_path(std::string("plugins/") + f);
    // Replaces the sample entry of the same name, or adds one more if `file` is not a sample name.
    // The key is the name the plugin gets in the directory, the value is where it is copied from.
    p[file] = build_path("tests/plugins/" + fault_case + "/" + file);
    return p;
}

std::string bin_path(const std::string &tool) { return std::string(WCT_BUILD_DIR) + "/bin/" + tool; }
std::string build_path(const std::string &rel) { return std::string(WCT_BUILD_DIR) + "/" + rel; }
std::string plugin_dir() { return WCT_PLUGIN_DIR; }
bool isolated() { return g_isolated; }

TempDir::TempDir()
{
    char tmpl[] = "/tmp/wct.XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // "/tmp" is the fallback when mkdtemp fails; this test keeps the destructor from deleting the
    // shared directory.
    if (path_ != "/tmp")
        std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &text) const
{
    std::ofstream f(file(name), std::ios::binary);
    f << text;
}

// ---- Process ----

Process::~Process()
{
    // A child still unreaped is killed and collected here, before the descriptors that wait_exit
    // polls are closed.
    if (pid_ > 0 && status_ == -2) {
        ::kill(pid_, SIGKILL);
        wait_exit(5000);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

// Returns true once the child is forked, so a program that cannot be executed shows up later as
// exit status 127. With `out_file` set, stdout and stderr both go to that file, `capture_stderr`
// has no effect and output() stays empty.
bool Process::start(const std::vector<std::string> &argv,
                    const std::vector<std::pair<std::string, std::string>> &env,
                    bool capture_stderr, const std::string &out_file,
                    const std::vector<int> &blocked)
{
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. A child started later that inherited
    // in[1] would hold this one's stdin open, and it would never see end of file after
    // close_stdin.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        bool replaced = false;
        // The "=" is part of the comparison, so overriding WCR_X leaves an inherited WCR_XY=1
        // alone.
        for (const auto &p : env)
            if (kv.compare(0, p.first.size() + 1, p.first + "=") == 0)
                replaced = true;
        if (!replaced)
            envs.push_back(kv);
    }
    for (const auto &p : env)
        envs.push_back(p.first + "=" + p.second);

    // Must run after envs is complete and before ev is built, because it may take loader variables
    // out of envs.
    std::vector<std::string> args = add_emulator(argv, envs);

    // These pointers refer into the strings of args and envs, so neither vector may change from
    // here until the exec.
    std::vector<char *> av, ev;
    for (const auto &a : args)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : envs)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(in[0], 0);
        if (!out_file.empty()) {
            int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
        } else {
            dup2(out[1], 1);
            if (capture_stderr)
                dup2(out[1], 2);
        }
        // The signal mask survives exec. Setting it outright, rather than adding to it, means the
        // program starts with exactly `blocked` blocked, whatever the test itself had masked.
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        execvpe(av[0], av.data(), ev.data());   // the emulator (cross builds) is found on PATH
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be written a second time.
        _exit(127);
    }
    // The parent drops its copies of the child's ends; while it held out[1], reading out_ could
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    pid_ = pid;
    status_ = -2;
    buf_.clear();
    // A pidfd becomes readable when the child exits, so wait_exit can poll for exit and output
    // together. If the call fails the value is -1, which poll ignores, and wait_exit relies on its
    // 50 ms slices.
    pidfd_ = (int)syscall(SYS_pidfd_open, pid, 0);
    return true;
}

// Also reaps the child. waitpid hands out the status only once, so it is kept in status_: an exit
// code as it is, a death by signal as 128 plus the number, for example 137 for SIGKILL (9).
bool Process::running()
{
    if (status_ != -2)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool Process::write_line(const std::string &line)
{
    if (in_ < 0)
        return false;
    std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == (ssize_t)l.size();
}

void Process::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

// Waits up to the timeout for the first data, then reads until the non-blocking pipe is empty. At
// end of file out_ becomes -1, which tells the waiting loops that no more output can come.
void Process::pump(int timeout_ms)
{
    if (out_ < 0)
        return;
    struct pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char tmp[65536];
    for (;;) {
        ssize_t n = read(out_, tmp, sizeof tmp);
        if (n > 0) {
            buf_.append(tmp, (size_t)n);
            continue;
        }
        if (n == 0) {
            close(out_);
            out_ = -1;
        }
        return;
    }
}

size_t Process::wait_output(const std::string &regex, int timeout_ms, size_t from)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pump(0);
        size_t r = search(buf_, regex, from);
        if (r != std::string::npos)
            return r;
        int64_t left = deadline - now_ms();
        // After end of file the loop has already searched the final output once more, so giving up
        // before the deadline loses nothing.
        if (left <= 0 || out_ < 0)
            return std::string::npos;
        pump((int)left);
    }
}

std::string Process::output()
{
    pump(0);
    return buf_;
}

// Returns -1 on timeout and leaves the child running; the caller decides whether to kill it.
// Output is drained while waiting, since a child blocked on a full pipe would never exit.
int Process::wait_exit(int timeout_ms)
{
    if (status_ != -2)
        return status_;
    if (pid_ < 0)
        return -1;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (!running())
            return status_;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return -1;
        pump(0);
        struct pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}};
        int n = out_ >= 0 ? 2 : 1;
        if (poll(p, (nfds_t)n, (int)(left < 50 ? left : 50)) > 0 && n == 2 && (p[1].revents & POLLIN))
            pump(0);
    }
}

// Once the child is reaped its pid may belong to another process, so status_ is tested before
// signalling.
bool Process::kill(int sig) { return pid_ > 0 && status_ == -2 && ::kill(pid_, sig) == 0; }

// Stdin is closed at once, so a tool that reads it sees end of file. On timeout the child is
// killed and reaped but the result stays -1, not 137, and `out` still receives what was printed
// until then.
int run(const std::vector<std::string> &argv, std::string *out, int timeout_ms,
        const std::vector<std::pair<std::string, std::string>> &env)
{
    Process p;
    if (!p.start(argv, env))
        return -1;
    p.close_stdin();
    int st = p.wait_exit(timeout_ms);
    if (st == -1) {
        p.kill(SIGKILL);
        p.wait_exit(2000);
        st = -1;
    }
    if (out)
        *out = p.output();
    return st;
}

// ---- Daemon ----

Daemon::Daemon() : Daemon(Options{}) {}
Daemon::Daemon(Options o) : opt_(std::move(o)) {}

Daemon::~Daemon()
{
    if (proc_.pid() > 0 && proc_.running()) {
        proc_.kill(SIGKILL);
        proc_.wait_exit(5000);
    }
    // Runs in the destructor body, before the members are destroyed, so the bind mount is detached
    // before the temporary directory behind it is removed.
    if (!opt_.plugins.empty() || opt_.empty_plugin_dir)
        umount2(plugin_dir().c_str(), MNT_DETACH);
}

std::string Daemon::config_all_enabled(const std::string &ifname)
{
    return "[main]\nNetlinkInterface = " + ifname +
           "\n[pmlo]\nenable = 1\n[energy]\nenable = 1\n[admctrl]\nenable = 1\n"
           "[detsched]\nenable = 1\n[erp]\nenable = 1\n";
}

bool Daemon::start()
{
    // The mount hides the real plugin directory, so it is refused outside a private namespace.
    // With empty_plugin_dir and no plugins, an empty directory is mounted.
    if (!opt_.plugins.empty() || opt_.empty_plugin_dir) {
        if (!isolated())
            return false;
        std::string d = dir_.file("plugins");
        mkdir(d.c_str(), 0755);
        for (const auto &p : opt_.plugins)
            if (!copy_file(p.second, d + "/" + p.first))
                return false;
        if (mount(d.c_str(), plugin_dir().c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    std::vector<std::string> argv = {opt_.program.empty() ? bin_path("wlcoord") : opt_.program};
    // Explicit arguments win: with use_args set, the config text is neither written nor passed.
    if (opt_.use_args) {
        argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
    } else if (!opt_.config.empty()) {
        dir_.write("wlcoord.conf", opt_.config);
        argv.push_back("-C");
        argv.push_back(dir_.file("wlcoord.conf"));
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"WCR_DBG_FILE", dir_.file("wlcoord.log")},
        // The shell's socket is in the file system, not in the test's
        // network namespace: each daemon has its own.
        {"WCR_SHELL_SOCKET", shell_socket()},
        {"WCR_DBG_LEVELS", "3"},
        {"WCR_PLUGIN_PERIOD_MS", "0"},
        {"WCR_DRIVER_LINK", "sim"},
    };
    // A test's own setting replaces the default of the same name (the
    // first of two equal names would win in the child).
    for (const auto &e : opt_.env) {
        bool replaced = false;
        for (auto &d : env)
            if (d.first == e.first) {
                d.second = e.second;
                replaced = true;
            }
        if (!replaced)
            env.push_back(e);
    }
    return proc_.start(argv, env, false, dir_.file("stderr.txt"), opt_.blocked_signals);
}

int Daemon::wait_exit(int timeout_ms)
{
    int st = proc_.wait_exit(timeout_ms);
    if (st >= 128 && !told_) {
        told_ = true;
        // The ends say most (a sanitizer's or the C library's report comes
        // last); the log lines also go to stderr unless the daemon
        // detached, so the log file is shown only when they did not.
        auto tail = [](std::string t) { return t.size() > 16384 ? t.substr(t.size() - 16384) : t; };
        std::string err = tail(read_file(dir_.file("stderr.txt")));
        std::string text = tail(log());
        // Starts at the second-last character to step over the final newline. For "a\nb\n" (size
        // 4) the search from index 2 finds the newline at 1, so the last line is "b\n".
        size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
        std::string last_line = last == std::string::npos ? text : text.substr(last + 1);
        bool in_err = !last_line.empty() && err.find(last_line) != std::string::npos;
        fprintf(stderr, "---- wlcoord ended by signal %d; the end of its stderr:\n%s\n", st - 128, err.c_str());
        if (!in_err)
            fprintf(stderr, "---- the end of its log:\n%s", text.c_str());
        fprintf(stderr, "----\n");
    }
    return st;
}

std::string Daemon::log() { return read_file(dir_.file("wlcoord.log")); }

size_t Daemon::wait_log(const std::string &regex, int timeout_ms, size_t from)
{
    int64_t deadline = now_ms() + timeout_ms;
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first read of the log, so a write between reading and polling
    // leaves an event queued and poll returns at once. The directory is watched because the log
    // may not exist yet.
    inotify_add_watch(in, dir_.path().c_str(), IN_MODIFY | IN_CREATE);
    size_t r = std::string::npos;
    for (;;) {
        r = search(log(), regex, from);
        if (r != std::string::npos)
            break;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, (int)left) > 0) {
            char ev[4096];
            // Empties the event queue before the log is read again; otherwise old events would
            // keep poll from sleeping.
            while (read(in, ev, sizeof ev) > 0) {
            }
        }
    }
    close(in);
    return r;
}

int Daemon::count_log(const std::string &regex)
{
    std::string text = log();
    std::regex r(regex, std::regex::ECMAScript | std::regex::multiline);
    return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator());
}

bool Daemon::signal(int sig) { return proc_.kill(sig); }

// Both start and cli take the path from here, so a socket set by the test reaches the daemon and
// the client alike.
std::string Daemon::shell_socket() const
{
    for (const auto &e : opt_.env)
        if (e.first == "WCR_SHELL_SOCKET")
            return e.second;
    return dir_.file("shell.sock");
}

// `status` may be null; it receives -1 if the tool could not be started or ran past 30 seconds.
std::string Daemon::cli(const std::vector<std::string> &words, int *status)
{
    std::vector<std::string> argv = {bin_path("wlcoord-cli"), "-s", shell_socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out;
    int st = run(argv, &out, 30000);
    if (status)
        *status = st;
    return out;
}

int Daemon::fd_count() { return dir_entries("/proc/" + std::to_string(pid()) + "/fd"); }
int Daemon::thread_count() { return dir_entries("/proc/" + std::to_string(pid()) + "/task"); }

long Daemon::rss_kb()
{
    std::ifstream f("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// Python's JSON parser reads `json` and runs `script` on it (as `d`);
// returns what the script printed, or "" when the text did not parse.
std::string python_on_json(const std::string &json, const std::string &script)
{
    Process p;
    if (!p.start({"/usr/bin/python3", "-c", "import json,sys\nd=json.load(sys.stdin)\n" + script}, {},
                 true))
        return "";
    p.write_line(json);
    // json.load reads to end of file, so the script cannot start until stdin is closed. A script
    // that fails or exceeds 20 seconds also yields "".
    p.close_stdin();
    int st = p.wait_exit(20000);
    return st == 0 ? p.output() : "";
}

} // namespace wct
