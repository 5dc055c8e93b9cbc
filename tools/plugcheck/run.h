// SPDX-License-Identifier: MIT
// One run of the installed daemon with the simulated driver, watched from
// outside: its log (followed through inotify), its exit, its shell, and the
// thread of the service under test (sampled in /proc, so that a callback
// that does not return is seen whether or not the daemon has a liveness
// watch of its own).
#ifndef TOOLS_PLUGCHECK_RUN_H
#define TOOLS_PLUGCHECK_RUN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "plugcheck.h"
#include "proc.h"
#include "sandbox.h"
#include "shell.h"

namespace pc {

// SIGINT, SIGTERM and SIGHUP end the check (the children with it); SIGCHLD
// wakes its waits; SIGPIPE is ignored. Before any child is started.
void signals_install();
bool interrupted();

struct LogLine {
    int64_t at = 0;  // when the tool read it
    int id = -1;     // the service id in "MODULE[id]"; -1 when the line does not parse
    int level = -1;
    std::string text;  // after "L<level>: "
};

// A loop that has not answered for longer than the callback bound.
struct Stall {
    bool active = false;
    int id = -1;        // its service id
    int64_t since = 0;  // when it stopped answering
    std::string where;  // what its thread was doing, from /proc
    std::string line;   // the daemon's own liveness line, when it has one
};

struct SvcStatus {
    bool created = false, initialised = false, exited = false;
    long tid = 0, creations = 0;
    std::string last_failure;
};
struct Status {
    long init_done = 0;
    SvcStatus svc[6];
    bool has_responding = false;  // the daemon reports its loops' liveness
};

enum class Wake { Met, Timeout, Died, Stalled, Interrupted };

class Run {
public:
    Run(const Install &inst, const Service &svc, const Bounds &b) : inst_(inst), svc_(svc), b_(b) {}
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // A private folder with a copy of the plug-in and the configuration.
    bool prepare(const std::string &plugin, std::string *err);
    const std::string &dir() const { return dir_; }
    std::string plugin_copy() const { return dir_ + "/" + svc_.file; }
    // The folder is left in place (and named) instead of removed.
    void keep() { keep_ = true; }

    // Starts the driver (until it listens), then the daemon.
    bool start(std::string *err);
    // A command to the simulated driver ("unload", "load").
    bool driver(const char *command);

    // Waits until met() holds (asked at every wake-up: a log line, a reply
    // of the shell, a sample of the service thread every 50 ms), the
    // deadline, the daemon's end, a stall that no control operation in
    // flight accounts for (unless `stalls` is false), or an interruption.
    Wake wait(int64_t deadline, const std::function<bool()> &met, bool stalls = true);

    const std::vector<LogLine> &lines() const { return lines_; }
    // Index of the first line at or after `from` that `pred` accepts, or -1.
    long find(size_t from, const std::function<bool(const LogLine &)> &pred) const;

    pid_t pid() const { return pid_; }
    int64_t started() const { return started_ms_; }
    bool ended() const { return ended_; }
    int wait_status() const { return status_; }
    bool signal(int sig);
    // What the daemon wrote to its standard output and error.
    std::string err_text() const;
    // "function at file:line" of `offset` in the plug-in, from addr2line
    // where it is installed and the plug-in has the debugging information;
    // "" otherwise.
    std::string source_of(const std::string &offset);

    // The shell: `query` in JSON mode, `control` for commands. Opened once
    // the socket answers.
    bool shell_open(std::string *err);
    bool status(Status *s);
    Session control;
    void control_pending(bool on) { control_pending_ = on; }

    // The thread of the service under test, sampled from now on.
    void watch(pid_t tid);
    pid_t watched() const { return tid_; }
    int loop_fd() const { return epfd_; }
    ThreadState where_now() const { return thread_state(pid_, tid_); }

    // A control operation sent now: a stall that begins from here on is
    // its handler's, for the operation's own check to judge.
    void op_begin() { op_since_ = now_ms(); }
    void op_end() { op_since_ = 0; }
    const Stall &stall() const { return stall_; }
    // Callbacks that ran longer than the bound inside an operation and then
    // returned.
    std::vector<std::string> long_callbacks;
    // What runs now, for the reasons ("driver loss 3 of 20").
    std::string phase;

private:
    void pump(int64_t timeout_ms);
    void read_log();
    void on_line(LogLine &l);
    void sample();
    void reap();
    bool stall_due() const;

    Install inst_;
    Service svc_;
    Bounds b_;
    std::string dir_;
    bool keep_ = false;
    pid_t pid_ = -1, drv_pid_ = -1;
    int64_t started_ms_ = 0;
    bool ended_ = false;
    int status_ = 0;
    int drv_in_ = -1;
    int inotify_ = -1;
    int log_fd_ = -1;
    std::string partial_;
    std::vector<LogLine> lines_;
    Session query_;
    bool control_pending_ = false;
    pid_t tid_ = 0;
    int epfd_ = -1;
    int64_t next_sample_ = 0;
    int64_t busy_since_ = 0;
    Stall stall_;
    int64_t op_since_ = 0;
};

}  // namespace pc

#endif
