// SPDX-License-Identifier: MIT
#include "support/daemon.h"

#include "support/clock.h"
#include "support/run.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace wct {

namespace {

// Runs the daemon as a child process and observes it from outside. start() turns the options into
// a plugin directory, a command line and an environment, then hands them to proc_, which the
// waiting and signalling methods use afterwards. The log methods read the file whose path the
// child got in its environment, cli() runs a second program against the shell socket, and the
// counts come from the child's /proc entries, so they need a process that still exists.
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

}  // namespace

const char *const kSamplePlugins[5] = {"libpmlo.so", "libdetsched.so", "libadmctrl.so",
                                       "libenergysvc.so", "liberpservice.so"};

std::map<std::string, std::string> plugins_with_fault(const std::string &fault_case,
                                                      const std::string &file)
{
    std::map<std::string, std::string> p;
    for (const char *f : kSamplePlugins)
        p[f] = build_path(std::string("plugins/") + f);
    // Overwrites the sample of the same name, so the other four plugins stay as they are; a name
    // not among the samples is added as a sixth.
    p[file] = build_path("tests/plugins/" + fault_case + "/" + file);
    return p;
}

int64_t log_line_ms(const std::string &log, size_t end)
{
    size_t bol = end ? log.rfind('\n', end - 1) : std::string::npos;
    bol = bol == std::string::npos ? 0 : bol + 1;
    struct tm tm = {};
    const char *rest = strptime(log.c_str() + bol, "%Y-%m-%d %H:%M:%S", &tm);
    if (!rest || *rest != '.')
        return -1;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm) * 1000 + atoi(rest + 1);
}

Daemon::Daemon() : Daemon(Options{}) {}
Daemon::Daemon(Options o) : opt_(std::move(o)) {}

Daemon::~Daemon()
{
    // The child is killed and waited for before the unmount, since it may still have plugins from
    // that directory in use. MNT_DETACH takes the mount out of the tree even when something still
    // holds it.
    if (proc_.pid() > 0 && proc_.running()) {
        proc_.kill(SIGKILL);
        proc_.wait_exit(5000);
    }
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
    std::vector<std::string> argv;
    Process::Options po;
    if (!prepare(&argv, &po.env))
        return false;
    po.out_file = opt_.out_file.empty() ? dir_.file("stderr.txt") : opt_.out_file;
    po.blocked = opt_.blocked_signals;
    po.cpus = opt_.cpus;
    po.death_signal = opt_.death_signal;
    return proc_.start(argv, po);
}

bool Daemon::prepare(std::vector<std::string> *argv_out, Env *env_out)
{
    if (!dir_.ok())
        return false;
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
    if (opt_.use_args) {
        argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
    } else if (!opt_.config.empty()) {
        if (!dir_.write("wlcoord.conf", opt_.config))
            return false;
        argv.push_back("-C");
        argv.push_back(dir_.file("wlcoord.conf"));
    }
    Env env = {{"WCR_DBG_FILE", log_path()}};
    if (!opt_.plain) {
        // The shell's socket is in the file system, not in the test's
        // network namespace: each daemon has its own.
        env.push_back({"WCR_SHELL_SOCKET", shell_socket()});
        env.push_back({"WCR_DBG_LEVELS", "3"});
        env.push_back({"WCR_PLUGIN_PERIOD_MS", "0"});
        env.push_back({"WCR_DRIVER_LINK", "sim"});
        // No bus unless a test brings its own ubusd.
        env.push_back({"WCR_UBUS_SOCKET", "off"});
    }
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
    *argv_out = std::move(argv);
    *env_out = std::move(env);
    return true;
}

int Daemon::wait_exit(int timeout_ms)
{
    int st = proc_.wait_exit(timeout_ms);
    // A status of 128 or more stands for a signal, so 134 is signal 6. told_ limits the report to
    // one per Daemon, however often the wait is repeated.
    if (st >= 128 && !told_) {
        told_ = true;
        // The ends say most (a sanitizer's or the C library's report comes
        // last); the log lines also go to stderr unless the daemon
        // detached, so the log file is shown only when they did not.
        auto tail = [](std::string t) { return t.size() > 16384 ? t.substr(t.size() - 16384) : t; };
        std::string err = tail(read_file(dir_.file("stderr.txt")));
        std::string text = tail(log());
        // The search starts before the final newline, which would otherwise be found itself. For
        // "a\nb\n" it starts at index 2, finds the newline at 1 and leaves "b\n" as the last line.
        size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
        std::string last_line = last == std::string::npos ? text : text.substr(last + 1);
        bool in_err = !last_line.empty() && err.find(last_line) != std::string::npos;
        fprintf(stderr, "---- wlcoord ended by signal %d; the end of its stderr:\n%s\n", st - 128,
                err.c_str());
        if (!in_err)
            fprintf(stderr, "---- the end of its log:\n%s", text.c_str());
        fprintf(stderr, "----\n");
    }
    return st;
}

std::string Daemon::log() { return read_file(log_path()); }

size_t Daemon::wait_log(const std::string &regex, int timeout_ms, size_t from)
{
    int64_t deadline = now_ms() + timeout_ms;
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) {
        perror("wct: inotify_init1");
        return regex_end(log(), regex, from);
    }
    // The watch is in place before the log is first read, so a write between that read and the
    // poll leaves an event queued and is not missed. Watching the directory also covers a file
    // created later.
    inotify_add_watch(in, dir_.path().c_str(), IN_MODIFY | IN_CREATE);
    size_t r = std::string::npos;
    for (;;) {
        // Matching comes before the deadline check, so a timeout of 0 still looks once and text
        // that arrives at the very end is still found.
        r = regex_end(log(), regex, from);
        if (r != std::string::npos)
            break;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, (int)left) > 0) {
            char ev[4096];
            // Empties the non-blocking queue until read() fails. Events left behind would make the
            // next poll return at once; their content doesn't matter, as the log is read again
            // anyway.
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
    // With multiline, ^ and $ match at each line of the log and not just at its two ends.
    std::regex r(regex, std::regex::ECMAScript | std::regex::multiline);
    return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), r),
                              std::sregex_iterator());
}

bool Daemon::signal(int sig) { return proc_.kill(sig); }

std::string Daemon::shell_socket() const
{
    // The test's own setting is looked up first because start() lets it replace the default in the
    // child's environment too.
    for (const auto &e : opt_.env)
        if (e.first == "WCR_SHELL_SOCKET")
            return e.second;
    return dir_.file("shell.sock");
}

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

}  // namespace wct
