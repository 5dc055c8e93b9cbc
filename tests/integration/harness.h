// SPDX-License-Identifier: MIT
// Test harness for black-box runs of the real daemon and its tools.
//
// Every test process isolates itself first (as root): a network namespace
// of its own, so port 7797 and the driver-link name are private, and a
// mount namespace of its own, so a test can put plug-ins of its choice in
// the daemon's plug-in folder. Without root the tests that need this skip.
//
// Waits are for a condition with a deadline (inotify on the log file,
// pidfd for exits), never fixed sleeps.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wct {

// Paths of the build under test.
std::string bin_path(const std::string &tool);       // <build>/bin/<tool>
std::string build_path(const std::string &rel);      // <build>/<rel>
std::string plugin_dir();                            // the daemon's plug-in folder

// True once the process runs in its own network and mount namespaces.
bool isolated();

// A fresh temporary folder, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// A child process with its standard input and output on pipes.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts argv[0] (a path) with the current environment plus `env`.
    // With `out_file` set, standard output and error go to that file
    // instead of the pipe (for chatty processes nobody reads all along).
    // `blocked`: signals the process starts with blocked (a mask is
    // inherited through exec); none otherwise.
    bool start(const std::vector<std::string> &argv,
               const std::vector<std::pair<std::string, std::string>> &env = {},
               bool capture_stderr = false, const std::string &out_file = "",
               const std::vector<int> &blocked = {});
    pid_t pid() const { return pid_; }
    bool running();
    bool write_line(const std::string &line);
    void close_stdin();
    // Waits until the output collected so far matches `regex` (ECMAScript)
    // after offset `from`; returns the end offset of the match, or npos.
    size_t wait_output(const std::string &regex, int timeout_ms = 5000, size_t from = 0);
    std::string output();
    // Exit status (0..255), 128 + signal when killed, -1 on time-out.
    int wait_exit(int timeout_ms = 10000);
    bool kill(int sig);

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -2;
    std::string buf_;
};

// Runs a command to its end; returns its exit status and output.
int run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeout_ms = 10000,
        const std::vector<std::pair<std::string, std::string>> &env = {});

class Daemon {
public:
    struct Options {
        // Configuration file text; when empty no "-C" is passed.
        std::string config;
        // Arguments after the program name; when set they replace the
        // default "-C <file>".
        std::vector<std::string> args;
        bool use_args = false;
        std::vector<std::pair<std::string, std::string>> env;
        // File name in the plug-in folder -> file to put there. When not
        // empty the folder holds exactly these (needs isolation).
        std::map<std::string, std::string> plugins;
        bool empty_plugin_dir = false;
        // Signals the daemon starts with blocked, as a parent may hand on.
        std::vector<int> blocked_signals;
        // The daemon to run; the build's when empty.
        std::string program;
    };

    Daemon();
    explicit Daemon(Options o);
    ~Daemon();

    bool start();
    pid_t pid() const { return proc_.pid(); }
    Process &process() { return proc_; }
    const TempDir &dir() const { return dir_; }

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

// Sample plug-in file names, in the order the daemon loads them.
extern const char *const kSamplePlugins[5];

// The sample plug-ins, with `file` replaced by the fault plug-in of
// `fault_case` (tests/plugins/<case>/), for Daemon::Options::plugins.
std::map<std::string, std::string> plugins_with_fault(const std::string &fault_case,
                                                      const std::string &file);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Python's JSON parser reads `json` and runs `script` on it (as `d`);
// returns what the script printed, or "" when the text did not parse.
std::string python_on_json(const std::string &json, const std::string &script);

} // namespace wct
