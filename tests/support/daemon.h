// SPDX-License-Identifier: MIT
// The daemon of the build under test, started black-box: its log in a
// folder of its own (waited on through inotify), its shell on a Unix
// socket of its own, its exit through a pidfd, a death by a signal told
// with the ends of its stderr and log. A program that uses it runs in
// namespaces of its own (isolate.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/isolate.h"
#include "support/paths.h"
#include "support/process.h"

namespace wct {

class Daemon {
public:
    struct Options {
        // Configuration file text; when empty no "-C" is passed.
        std::string config;
        // Arguments after the program name; when set they replace the
        // default "-C <file>".
        std::vector<std::string> args;
        bool use_args = false;
        // Replaces the default of the same name (log file, log levels,
        // shell socket, periodic plug-in work, driver link, bus socket:
        // "off").
        Env env;
        // File name in the plug-in folder -> file to put there. When not
        // empty the folder holds exactly these (needs isolation).
        std::map<std::string, std::string> plugins;
        bool empty_plugin_dir = false;
        // Signals the daemon starts with blocked, as a parent may hand on.
        std::vector<int> blocked_signals;
        // The daemon to run; the build's when empty.
        std::string program;
        // Where its standard output and error go: stderr.txt in its folder
        // when empty.
        std::string out_file;
        // CPUs it runs on, when set.
        const cpu_set_t *cpus = nullptr;
        // Only the log file and `env` are set: the daemon's own defaults
        // for the rest (shell socket, log levels, driver link, bus
        // socket), as an installed system runs it.
        bool plain = false;
        // Sent to the daemon when this process ends (0: none).
        int death_signal = 0;
    };

    Daemon();
    explicit Daemon(Options o);
    ~Daemon();

    bool start();
    // What start() runs, for a service manager to start instead: the
    // folder, configuration and plug-ins made ready, the command line and
    // the variables it adds to the environment. pid(), signal() and
    // wait_exit() then know no process; the log and the shell work.
    bool prepare(std::vector<std::string> *argv, Env *env);
    pid_t pid() const { return proc_.pid(); }
    Process &process() { return proc_; }
    const TempDir &dir() const { return dir_; }
    std::string log_path() const { return dir_.file("wlcoord.log"); }

    // The whole log file written so far.
    std::string log();
    // Waits for a log line matching `regex` whose match ends after byte
    // `from`; returns the end offset of the match or npos.
    size_t wait_log(const std::string &regex, int timeout_ms = 5000, size_t from = 0);
    // Number of matches of `regex` in the log.
    int count_log(const std::string &regex);
    bool signal(int sig);
    // A death by a signal is told on stderr with what the daemon wrote to
    // its own stderr and the end of its log, so that a failure seen only on
    // another machine still says where it happened.
    int wait_exit(int timeout_ms = 10000);

    // The path of its shell's Unix socket (WCR_SHELL_SOCKET of its
    // options, else one in its own folder).
    std::string shell_socket() const;

    // Runs wlcoord-cli with `words` on the daemon's own socket; returns its
    // output (stdout), status in *status.
    std::string cli(const std::vector<std::string> &words, int *status = nullptr);

    // Open file descriptors and threads of the daemon right now.
    int fd_count();
    int thread_count();
    long rss_kb();

    static std::string config_all_enabled(const std::string &ifname = "wlan0");

private:
    Options opt_;
    TempDir dir_;
    Process proc_;
    bool told_ = false;  // the death by a signal was told
};

// The time stamp of the log line that a match ending at `end` is in
// (local time, ms since the epoch as wall_ms() counts them); -1 when the
// line has none.
int64_t log_line_ms(const std::string &log, size_t end);

// Sample plug-in file names, in the order the daemon loads them.
extern const char *const kSamplePlugins[5];

// The sample plug-ins, with `file` replaced by the fault plug-in of
// `fault_case` (tests/plugins/<case>/), for Daemon::Options::plugins.
std::map<std::string, std::string> plugins_with_fault(const std::string &fault_case,
                                                      const std::string &file);

}  // namespace wct
