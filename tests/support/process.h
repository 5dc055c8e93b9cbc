// SPDX-License-Identifier: MIT
// A child process of a test or benchmark: started with fork and exec, its
// standard input and output on pipes, its exit seen through a pidfd. Every
// wait is for a state (output, exit) with a deadline, never a fixed sleep.
// One thread uses a Process at a time.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace wct {

using Env = std::vector<std::pair<std::string, std::string>>;

// The end offset of the first match of `regex` (ECMAScript, multiline) in
// `text` after byte `from`, or npos.
size_t regex_end(const std::string &text, const std::string &regex, size_t from = 0);

class Process {
public:
    struct Options {
        // Added to the current environment; a name set here replaces the
        // inherited value.
        Env env;
        // Inherited names that start with one of these are left out.
        std::vector<std::string> drop_env;
        // Standard error: into the output pipe, on a pipe of its own
        // (error()), onto `err_fd` (which the caller keeps) or appended to
        // `err_file`; inherited otherwise.
        bool capture_stderr = false;
        bool stderr_pipe = false;
        int err_fd = -1;
        std::string err_file;
        // Standard output and error appended to this file instead (for
        // chatty processes nobody reads all along).
        std::string out_file;
        // Signals the process starts with blocked (a mask is inherited
        // through exec); none otherwise.
        std::vector<int> blocked;
        // CPUs the process runs on, when set.
        const cpu_set_t *cpus = nullptr;
        // Runs as this user and group (0: unchanged). A program of the
        // build is started from a copy that the user can reach (the build
        // tree may lie in a folder only root can enter); it must load no
        // library of the build.
        uid_t uid = 0;
        // Sent to the process when its parent ends (0: none), so that it
        // never outlives a benchmark that failed.
        int death_signal = 0;
    };

    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts argv[0] (a path, or a name looked up on PATH). On a cross
    // build a program of the build is started through the emulator.
    bool start(const std::vector<std::string> &argv, const Options &o);
    bool start(const std::vector<std::string> &argv, const Env &env = {},
               bool capture_stderr = false, const std::string &out_file = "",
               const std::vector<int> &blocked = {});
    pid_t pid() const { return pid_; }
    bool running();
    bool write_line(const std::string &line);
    bool write(const std::string &bytes);
    void close_stdin();

    // Waits until the output collected so far matches `regex` (ECMAScript)
    // after offset `from`; returns the end offset of the match, or npos at
    // the deadline or the end of the output.
    size_t wait_output(const std::string &regex, int timeout_ms = 5000, size_t from = 0);
    // The same for a plain text.
    size_t wait_text(const std::string &text, int timeout_ms = 5000, size_t from = 0);
    // The same on standard error (Options::stderr_pipe).
    size_t wait_error_text(const std::string &text, int timeout_ms = 5000, size_t from = 0);
    std::string output();
    std::string error();
    // Reads what is there now on the output pipes (for a caller that polls
    // out_fd() in a loop of its own); false once both have ended.
    bool collect();
    int out_fd() const { return out_; }
    // Hands the output pipe to the caller, who reads and closes it.
    int take_out_fd();

    // Exit status (0..255), 128 + signal when killed, -1 on time-out (or
    // when the exit cannot be seen: fate() tells). The output pipes are read
    // meanwhile, so a chatty child never blocks.
    int wait_exit(int timeout_ms = 10000);
    // What became of the last start, for a test's message: "exit 3",
    // "killed by signal 9 (Killed)", "running (state S in do_sys_poll:
    // COMMAND LINE)", or what failed
    // ("not started: fork: Resource temporarily unavailable", "exit not
    // seen: pidfd_open: Too many open files", "wait4: No child processes").
    std::string fate() const;
    // The moment (now_us) the exit was seen; 0 before.
    double exited_at_us() const { return exited_us_; }
    // Peak resident KiB of the process once its exit was seen, -1 before.
    // A forked child counts what it shared with its parent until its exec
    // too, so a caller compares runs started alike.
    long peak_kib() const { return peak_kib_; }
    // CPU time of the process, user and system, all its threads, in
    // microseconds, once its exit was seen; -1 before.
    double cpu_us() const { return cpu_us_; }
    bool kill(int sig);

private:
    bool pump(int timeout_ms);
    size_t wait_in(const std::string *buf, const std::string &what, bool regex, int timeout_ms,
                   size_t from);
    void reap();
    void ended(pid_t r, int st, const rusage &ru);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -2;
    int signal_ = 0;     // that ended it, 0 for an exit
    std::string fault_;  // the call that failed and why, "" when none did
    double exited_us_ = 0;
    long peak_kib_ = -1;
    double cpu_us_ = -1;
    std::string buf_, ebuf_;
    std::unique_ptr<TempDir> copy_;  // of a program started as another user
};

}  // namespace wct
