// SPDX-License-Identifier: MIT
#include "support/process.h"

#include "support/emulator.h"
#include "support/clock.h"
#include "support/files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

// Starts a child with fork and exec, then follows it through non-blocking output pipes and a
// pidfd. start prepares arguments and environment before the fork and clears what an earlier run
// left. collect drains the pipes into buf_ and ebuf_, which the waits search, and wait_exit polls
// the pidfd together with the pipes before it reaps. status_ ties them together: -2 means not
// reaped yet, and once it changes the pid is no longer waited for or signalled, as the kernel may
// reuse it.
extern char **environ;

namespace wct {

namespace {

bool of_the_build(const std::vector<std::string> &argv)
{
    const std::string build = std::string(WCT_BUILD_DIR) + "/";
    return !argv.empty() && argv[0].compare(0, build.size(), build) == 0;
}

// On a cross build the daemon and the tools run through the emulator
// (emulator.h). The dynamic loader's variables are handed to the guest only
// (-E): in the emulator's own environment they would make the build
// machine's loader try to preload the target's libraries.
std::vector<std::string> add_emulator(const std::vector<std::string> &argv,
                                      std::vector<std::string> &envs)
{
    if (!emulated_build() || !of_the_build(argv))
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

// Names in o.env are compared with their "=", so setting HOME leaves HOMEPAGE alone. drop_env
// entries are bare prefixes, so "LC_" drops LC_ALL and LC_TIME alike. The new values go in last,
// after the inherited ones of the same name are gone, so a name does not appear with both values.
std::vector<std::string> environment(const Process::Options &o)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        bool left_out = false;
        for (const auto &p : o.env)
            if (kv.compare(0, p.first.size() + 1, p.first + "=") == 0)
                left_out = true;
        for (const auto &d : o.drop_env)
            if (kv.compare(0, d.size(), d) == 0)
                left_out = true;
        if (!left_out)
            envs.push_back(kv);
    }
    for (const auto &p : o.env)
        envs.push_back(p.first + "=" + p.second);
    return envs;
}

// Appends what `fd` has now to `buf`; closes it (-1) at its end.
void drain(int &fd, std::string &buf)
{
    if (fd < 0)
        return;
    char tmp[65536];
    for (;;) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n > 0) {
            buf.append(tmp, (size_t)n);
            continue;
        }
        // EAGAIN means that the pipe is empty for now but still open. End of file or another error
        // closes it, and the -1 tells the waits that no more will come.
        if (n == 0 || errno != EAGAIN) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

// What /proc tells of a process that is still running: its state, the
// kernel function it waits in and its command line (under emulation the
// emulator's; still the test program's own when the child never reached
// exec). Enough to tell a child that waits for an answer from one that hangs.
std::string proc_view(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    std::string stat = read_file(dir + "stat"), wchan = read_file(dir + "wchan");
    std::string cmd = read_file(dir + "cmdline");
    size_t comm_end = stat.rfind(')');  // the name in between may hold anything
    std::string state = comm_end != std::string::npos && comm_end + 2 < stat.size()
                            ? stat.substr(comm_end + 2, 1)
                            : "?";
    for (char &c : cmd)
        c = c ? c : ' ';
    if (cmd.size() > 300)
        cmd = cmd.substr(0, 300) + "...";
    while (!cmd.empty() && cmd.back() == ' ')
        cmd.pop_back();
    return "state " + state + (wchan.empty() || wchan == "0" ? "" : " in " + wchan) + ": " + cmd;
}

}  // namespace

size_t regex_end(const std::string &text, const std::string &re, size_t from)
{
    // An offset past the end gives npos, so the npos of a failed wait can be passed on as `from`
    // without harm.
    if (from > text.size())
        return std::string::npos;
    std::regex r(re, std::regex::ECMAScript | std::regex::multiline);
    std::smatch m;
    auto begin = text.begin() + (long)from;
    // The match position counts from `begin`, so `from` is added back: from 10, a match 3 bytes
    // further on and 4 long ends at 17.
    if (std::regex_search(begin, text.end(), m, r))
        return from + (size_t)m.position(0) + (size_t)m.length(0);
    return std::string::npos;
}

Process::~Process()
{
    // A child still alive is killed and reaped here, so that neither a running process nor a
    // zombie outlasts the object.
    if (pid_ > 0 && status_ == -2) {
        ::kill(pid_, SIGKILL);
        wait_exit(5000);
    }
    for (int fd : {pidfd_, in_, out_, err_})
        if (fd >= 0)
            close(fd);
}

bool Process::start(const std::vector<std::string> &argv, const Env &env, bool capture_stderr,
                    const std::string &out_file, const std::vector<int> &blocked)
{
    Options o;
    o.env = env;
    o.capture_stderr = capture_stderr;
    o.out_file = out_file;
    o.blocked = blocked;
    return start(argv, o);
}

bool Process::start(const std::vector<std::string> &argv, const Options &o)
{
    // A Process started again lets go of what the last run left.
    for (int *fd : {&pidfd_, &in_, &out_, &err_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    pid_ = -1;
    status_ = -2;
    signal_ = 0;
    fault_.clear();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto fail = [&](const std::string &why) {
        fault_ = "not started: " + why;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        return false;
    };
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        (o.stderr_pipe && pipe2(err, O_CLOEXEC) != 0))
        return fail(std::string("pipe2: ") + strerror(errno));
    std::vector<std::string> envs = environment(o);
    std::vector<std::string> args = add_emulator(argv, envs);
    copy_.reset();
    if (o.uid && of_the_build(argv)) {
        // The build tree may lie in a folder only root can enter (a build
        // under /root, a mktemp -d folder): the user runs a copy in a
        // folder that anyone may enter.
        copy_ = std::make_unique<TempDir>("wct_as_user.");
        std::string to = copy_->file(argv[0].substr(argv[0].rfind('/') + 1));
        if (!copy_->ok() || chmod(copy_->path().c_str(), 0755) != 0 || !copy_file(argv[0], to))
            return fail("cannot copy " + argv[0] + " to " + to + " for uid " +
                        std::to_string(o.uid));
        args[args.size() - argv.size()] = to;
    }
    std::vector<char *> av = argv_of(args), ev = argv_of(envs);
    // Opened before fork: the child only duplicates descriptors.
    int file_fd = -1;
    if (!o.out_file.empty())
        file_fd = open(o.out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    else if (!o.err_file.empty())
        file_fd = open(o.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    pid_t pid = fork();
    if (pid < 0) {
        std::string why = std::string("fork: ") + strerror(errno);
        if (file_fd >= 0)
            close(file_fd);
        return fail(why);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(in[0], 0);
        if (!o.out_file.empty()) {
            dup2(file_fd, 1);
            dup2(file_fd, 2);
        } else {
            dup2(out[1], 1);
            if (o.capture_stderr)
                dup2(out[1], 2);
            else if (o.stderr_pipe)
                dup2(err[1], 2);
            else if (o.err_fd >= 0)
                dup2(o.err_fd, 2);
            else if (file_fd >= 0)
                dup2(file_fd, 2);
        }
        sigset_t mask;
        sigemptyset(&mask);
        for (int sig : o.blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (o.cpus)
            sched_setaffinity(0, sizeof *o.cpus, o.cpus);
        if (o.death_signal)
            prctl(PR_SET_PDEATHSIG, o.death_signal);
        if (o.uid && (setgroups(0, nullptr) != 0 || setresgid(o.uid, o.uid, o.uid) != 0 ||
                      setresuid(o.uid, o.uid, o.uid) != 0))
            _exit(126);
        execvpe(av[0], av.data(), ev.data());  // the emulator (cross builds) is found on PATH
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    if (file_fd >= 0)
        close(file_fd);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (err_ >= 0)
        fcntl(err_, F_SETFL, O_NONBLOCK);
    pid_ = pid;
    status_ = -2;
    exited_us_ = 0;
    buf_.clear();
    ebuf_.clear();
    pidfd_ = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd_ < 0)
        fault_ = std::string("exit not seen: pidfd_open: ") + strerror(errno);
    return true;
}

// Takes the status `wait4` returned (`r`) into status_, signal_ and fault_.
void Process::ended(pid_t r, int st, const rusage &ru)
{
    if (r != pid_) {
        status_ = -1;
        fault_ = std::string("wait4: ") + strerror(errno);
        return;
    }
    peak_kib_ = ru.ru_maxrss;
    cpu_us_ = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + signal_;
}

void Process::reap()
{
    int st = 0;
    rusage ru{};
    pid_t r;
    do
        r = wait4(pid_, &st, 0, &ru);
    while (r < 0 && errno == EINTR);
    ended(r, st, ru);
}

bool Process::running()
{
    if (status_ != -2)
        return false;
    if (pid_ < 0)
        return false;
    int st = 0;
    rusage ru{};
    pid_t r = wait4(pid_, &st, WNOHANG, &ru);
    if (r == 0 || (r < 0 && errno == EINTR))
        return true;
    exited_us_ = now_us();
    ended(r, st, ru);
    return false;
}

bool Process::write(const std::string &bytes)
{
    if (in_ < 0)
        return false;
    // A pipe may take part of the bytes at a time, so the loop goes on from off. stdin stays
    // blocking: with the pipe full this waits until the child reads.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(in_, bytes.data() + off, bytes.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += (size_t)w;
    }
    return true;
}

bool Process::write_line(const std::string &line) { return write(line + "\n"); }

void Process::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    // Closing gives the child end of file, and the -1 makes later writes return false.
    in_ = -1;
}

bool Process::collect()
{
    drain(out_, buf_);
    drain(err_, ebuf_);
    return out_ >= 0 || err_ >= 0;
}

// Waits up to `timeout_ms` for output on either pipe and reads it; false
// when nothing came (time-out, or both pipes ended).
bool Process::pump(int timeout_ms)
{
    // poll skips negative descriptors, so a stream that has ended can stay in the array.
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0)
        return false;
    if (poll(p, 2, timeout_ms) <= 0)
        return false;
    collect();
    return true;
}

int Process::take_out_fd()
{
    int fd = out_;
    // From here on collect, the waits and the destructor leave the pipe alone, and the bytes
    // already in buf_ stay there.
    out_ = -1;
    return fd;
}

size_t Process::wait_in(const std::string *buf, const std::string &what, bool regex, int timeout_ms,
                        size_t from)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Reading comes before the search, so text that has already arrived is found even with a
        // time-out of 0. The search starts again at `from` in each round, which finds a match
        // split over two reads.
        collect();
        size_t r;
        if (regex) {
            r = regex_end(*buf, what, from);
        } else {
            r = buf->find(what, from);
            // Moves from the start of the match to its end, as the regex branch does: "ready"
            // found at 10 gives 15.
            if (r != std::string::npos)
                r += what.size();
        }
        if (r != std::string::npos)
            return r;
        int64_t left = deadline - now_ms();
        int fd = buf == &buf_ ? out_ : err_;
        // Checked after the search, so the last output of a stream that has just ended is still
        // looked at.
        if (left <= 0 || fd < 0)
            return std::string::npos;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, (int)left);
    }
}

size_t Process::wait_output(const std::string &regex, int timeout_ms, size_t from)
{
    return wait_in(&buf_, regex, true, timeout_ms, from);
}

size_t Process::wait_text(const std::string &text, int timeout_ms, size_t from)
{
    return wait_in(&buf_, text, false, timeout_ms, from);
}

size_t Process::wait_error_text(const std::string &text, int timeout_ms, size_t from)
{
    return wait_in(&ebuf_, text, false, timeout_ms, from);
}

std::string Process::output()
{
    collect();
    return buf_;
}

std::string Process::error()
{
    collect();
    return ebuf_;
}

int Process::wait_exit(int timeout_ms)
{
    if (status_ != -2)
        return status_;
    if (pid_ < 0)
        return -1;
    if (pidfd_ < 0) {
        // No pidfd (an old kernel): only an exit that already happened.
        return running() ? -1 : status_;
    }
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        pollfd p[3] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // Once the deadline has passed, poll gets 0 and takes one last look, so an exit that has
        // already happened is still seen.
        int n = poll(p, 3, left > 0 ? (int)left : 0);
        if (n > 0 && (p[0].revents & POLLIN)) {
            exited_us_ = now_us();
            // Collected after the exit was seen, so what the child wrote just before its end is in
            // the buffers too.
            collect();
            reap();
            return status_;
        }
        // An ended pipe keeps poll ready. collect closes it and sets it to -1, which keeps this
        // loop from spinning.
        if (n > 0)
            collect();
        if (left <= 0)
            return -1;
    }
}

std::string Process::fate() const
{
    if (status_ >= 0 && signal_)
        return "killed by signal " + std::to_string(signal_) + " (" + strsignal(signal_) + ")";
    if (status_ >= 0)
        return "exit " + std::to_string(status_);
    if (!fault_.empty())
        return fault_;
    return pid_ < 0 ? "not started" : "running (" + proc_view(pid_) + ")";
}

// The status check keeps a signal from reaching another process that was given the pid after the
// reap.
bool Process::kill(int sig) { return pid_ > 0 && status_ == -2 && ::kill(pid_, sig) == 0; }

}  // namespace wct
