// SPDX-License-Identifier: MIT
#include "run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pc {

namespace {

// The signal handler writes to [1], Run::pump polls and drains [0]. That turns a signal into
// something poll can wait for, even one that arrives just before the poll.
int g_wake[2] = {-1, -1};
// The last signal other than SIGCHLD, or 0. It is not reset, so once interrupted() is true it
// stays true.
volatile sig_atomic_t g_stop;

void on_signal(int sig)
{
    // A child's end only wakes the tool; it does not stop it.
    if (sig != SIGCHLD)
        g_stop = sig;
    // The handler may run between a failed call and the caller's look at errno, so it puts the old
    // value back. A full pipe makes the write fail, which does no harm: the pipe is readable
    // already.
    int e = errno;
    ssize_t n = write(g_wake[1], "x", 1);
    (void)n;
    errno = e;
}

// With the callback bound of 1000 ms, a stuck callback is seen about 20 times before it counts as
// a stall.
constexpr int kSampleMs = 50;
// Used for the configuration and for the simulated driver's argument, which have to name the same
// interface.
constexpr const char *kIfname = "wlan0";
constexpr int kShellPort = 7797;  // the daemon's default, in the private network namespace

// The sanitizers' settings reach the daemon; nothing else of the caller's
// environment does (a WCR_* setting or LD_LIBRARY_PATH there would make
// the run differ from the daemon's real one).
const char *const kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Starts argv with stdin from `in_fd` (or /dev/null) and stdout and stderr
// appended to `out`, in a process group of its own (a ^C at the terminal
// is the tool's to handle) and killed when the tool ends.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int in_fd,
            const std::string &out, std::string *err)
{
    // These arrays point into `argv` and `env`, and are built before the fork so that the child
    // does not have to allocate.
    std::vector<char *> av, ev;
    for (const std::string &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Tells a failed exec from a good one. The write end closes by itself when execve succeeds, so
    // the parent reads 0 bytes; when it fails, the child sends its errno through it.
    int ctl[2];
    if (out_fd < 0 || null_fd < 0 || pipe2(ctl, O_CLOEXEC) != 0) {
        *err = strf("cannot set up %s: %s", argv[0].c_str(), strerror(errno));
        if (out_fd >= 0)
            close(out_fd);
        if (null_fd >= 0)
            close(null_fd);
        return -1;
    }
    pid_t parent = getpid();
    pid_t p = fork();
    if (p == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the tool died before the prctl call, the death signal would never come; a changed
        // parent shows that case.
        if (getppid() != parent)
            _exit(127);
        // An ignored signal stays ignored across execve, and signals_install ignores SIGPIPE, so
        // the program would start with a setting that is the tool's own.
        for (int s = 1; s < NSIG; s++)
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A descriptor made by dup2 lacks the close-on-exec flag, so these three survive the exec
        // while the originals close.
        dup2(in_fd >= 0 ? in_fd : null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        // Descriptors the tool inherited (from a terminal or a test runner)
        // stay out of the daemon's count.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != ctl[1])
                close(fd);
        execve(av[0], av.data(), ev.data());
        int e = errno;
        ssize_t n = write(ctl[1], &e, sizeof e);
        (void)n;
        _exit(127);
    }
    // Kept for the fork error below, before the close calls can change it.
    int e = errno;
    // The parent's own copy has to go, or the read below would never see the end of the pipe.
    close(ctl[1]);
    close(out_fd);
    close(null_fd);
    if (p < 0) {
        close(ctl[0]);
        *err = strf("cannot start %s: fork: %s", argv[0].c_str(), strerror(e));
        return -1;
    }
    int exec_err = 0;
    ssize_t n;
    // Waits until the child has either become the program or given up. The handlers are installed
    // without SA_RESTART, so a signal can break the read off.
    while ((n = read(ctl[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
    }
    close(ctl[0]);
    if (n == (ssize_t)sizeof exec_err) {
        waitpid(p, nullptr, 0);
        *err = strf("cannot start %s: %s", argv[0].c_str(), strerror(exec_err));
        return -1;
    }
    return p;
}

// "2027-01-02 15:02:38.098 PMLO[1] L2: text"
void parse_line(const std::string &raw, LogLine *l)
{
    size_t sp1 = raw.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : raw.find(' ', sp1 + 1);
    // Returning early leaves `l` as it was, so a line of another form keeps its raw text.
    if (sp2 == std::string::npos)
        return;
    // The search begins after the date and time. In the example above, "PMLO[1] L2: text" gives id
    // 1, level 2 and "text"; the `+ 3` steps over "] L".
    size_t open = raw.find('[', sp2), close = raw.find("] L", sp2);
    size_t colon = close == std::string::npos ? close : raw.find(": ", close);
    if (open == std::string::npos || close == std::string::npos || colon == std::string::npos ||
        open > close)
        return;
    l->id = atoi(raw.c_str() + open + 1);
    l->level = atoi(raw.c_str() + close + 3);
    // read_log passes l.text itself as `raw`, so this assignment overwrites the input and has to
    // come last.
    l->text = raw.substr(colon + 2);
}

}  // namespace

void signals_install()
{
    // Neither end blocks: the handler must not hang on a full pipe, and pump's draining loop ends
    // when the pipe is empty. The pipe is made before the handlers that write to it.
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        perror("wlcoord-plugin-check: pipe");
        exit(2);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaction(s, &sa, nullptr);
    // A driver that ended makes its command pipe fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_stop != 0; }

Run::~Run()
{
    for (pid_t p : {pid_, drv_pid_})
        if (p > 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    for (int fd : {drv_in_, inotify_, log_fd_})
        if (fd >= 0)
            close(fd);
    // Empty when prepare did not get as far as making the folder.
    if (dir_.empty())
        return;
    if (keep_) {
        fprintf(stderr, "wlcoord-plugin-check: the run's files are kept in %s\n", dir_.c_str());
        return;
    }
    // The folder holds files only (the socket among them).
    if (DIR *d = opendir(dir_.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir_ + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir_.c_str());
}

bool Run::prepare(const std::string &plugin, std::string *err)
{
    // A relative TMPDIR is passed over for /tmp, because the paths built on the folder are also
    // handed to other programs.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/wlcoord-plugin-check.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        *err = strf("cannot make a folder for the run (%s): %s", tmpl.c_str(), strerror(errno));
        return false;
    }
    dir_ = tmpl;
    std::string image;
    // The copy is what gets mounted and what source_of reads, so rebuilding the original during
    // the run does not change what is tested.
    if (!read_file(plugin, &image, 1u << 30) || !write_file(plugin_copy(), image)) {
        *err = strf("cannot copy %s into %s: %s", plugin.c_str(), dir_.c_str(), strerror(errno));
        return false;
    }
    std::string conf = strf("[main]\nNetlinkInterface = %s\n", kIfname);
    for (const Service &s : kServices)
        conf += strf("[%s]\nenable = 1\n", s.section);
    if (!write_file(dir_ + "/wlcoord.conf", conf)) {
        *err = strf("cannot write %s/wlcoord.conf: %s", dir_.c_str(), strerror(errno));
        return false;
    }
    // The watch stands before either program starts, so their first writes already wake pump.
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 ||
        inotify_add_watch(inotify_, dir_.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        *err = strf("cannot watch %s: %s", dir_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The simulated driver comes first, and the daemon is started once the driver says that it
// listens. True means that the daemon's program was executed, not that its services are up.
bool Run::start(std::string *err)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *err = strf("pipe: %s", strerror(errno));
        return false;
    }
    const std::vector<std::string> path_env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    drv_pid_ = spawn({inst_.drvsim, "--quiet", kIfname}, path_env, p[0], dir_ + "/drvsim.out", err);
    // With the tool's copy of the read end closed, a command written after the driver's end fails
    // instead of filling a pipe without a reader.
    close(p[0]);
    // Stored before the test below so that the destructor closes it on failure as well.
    drv_in_ = p[1];
    if (drv_pid_ < 0)
        return false;
    std::string out;
    bool drv_gone = false;
    Wake w = wait(now_ms() + 5000, [&] {
        read_file(dir_ + "/drvsim.out", &out, 1 << 20);
        // Asked here because reap follows only the daemon, which does not exist yet.
        drv_gone = waitpid(drv_pid_, nullptr, WNOHANG) == drv_pid_;
        return drv_gone || out.find("drvsim: listening on") != std::string::npos;
    });
    if (w != Wake::Met || drv_gone) {
        // The driver has been reaped, so its number may soon belong to another process; with -1
        // the destructor leaves it alone.
        if (drv_gone)
            drv_pid_ = -1;
        *err = strf("the simulated driver %s did not start: %s", inst_.drvsim.c_str(),
                    out.empty() ? "no output" : out.c_str());
        return false;
    }
    std::vector<std::string> env = path_env;
    // The log's name and the socket's are repeated in read_log and shell_open, and the liveness
    // bound is the one sample() applies: each pair has to agree.
    env.push_back("WCR_DBG_FILE=" + dir_ + "/wlcoord.log");
    env.push_back("WCR_DBG_LEVELS=2");
    env.push_back("WCR_SHELL_SOCKET=" + dir_ + "/shell.sock");
    env.push_back("WCR_SHELL_IDLE_S=0");
    env.push_back("WCR_DRIVER_LINK=sim");
    env.push_back(strf("WCR_PLUGIN_PERIOD_MS=%d", b_.period));
    env.push_back(strf("WCR_LIVENESS_MS=%d", b_.callback));
    for (const char *name : kPassedOn)
        if (const char *v = getenv(name))
            env.push_back(std::string(name) + "=" + v);
    // Taken before the spawn, so that start-up times include the exec itself.
    started_ms_ = now_ms();
    pid_ = spawn({inst_.daemon, "-C", dir_ + "/wlcoord.conf"}, env, -1, dir_ + "/daemon.err", err);
    return pid_ > 0;
}

bool Run::driver(const char *command)
{
    std::string line = std::string(command) + "\n";
    // A partial write counts as a failure, since the driver would have received only part of a
    // command.
    return drv_in_ >= 0 && write(drv_in_, line.data(), line.size()) == (ssize_t)line.size();
}

bool Run::signal(int sig) { return pid_ > 0 && !ended_ && kill(pid_, sig) == 0; }

std::string Run::err_text() const
{
    std::string t;
    read_file(dir_ + "/daemon.err", &t);
    return t;
}

// Names the function and line at `offset` of the plug-in, through addr2line. The result is empty
// when the tool is absent, fails, takes over 5 seconds or does not know the place, so callers must
// do without it.
std::string Run::source_of(const std::string &offset)
{
    std::string out = dir_ + "/addr2line.out", err;
    // spawn appends to its output file, so an earlier answer would be read as this one.
    unlink(out.c_str());
    pid_t p = -1;
    for (const char *dir : {"/usr/bin/", "/bin/"})
        if (p < 0 && access((std::string(dir) + "addr2line").c_str(), X_OK) == 0)
            p = spawn({std::string(dir) + "addr2line", "-f", "-C", "-e", plugin_copy(), offset},
                      {"PATH=/usr/bin:/bin", "LC_ALL=C"}, -1, out, &err);
    if (p < 0)
        return "";
    // Bounded: a damaged file must not hold the report.
    int64_t deadline = now_ms() + 5000;
    int st = 0;
    while (waitpid(p, &st, WNOHANG) == 0) {
        if (now_ms() >= deadline) {
            kill(p, SIGKILL);
            waitpid(p, &st, 0);
            return "";
        }
        // A poll of no descriptors is a 10 ms sleep that a signal can cut short.
        struct pollfd none = {-1, 0, 0};
        poll(&none, 0, 10);
    }
    std::string text;
    read_file(out, &text, 4096);
    size_t nl = text.find('\n');
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || nl == std::string::npos)
        return "";
    // The first line is the function, the second the place. "/src/a.cc:12 (discriminator 3)" is
    // cut to "/src/a.cc:12". npos is the largest value, so min picks whichever mark is present,
    // and keeps the whole text when neither is.
    std::string fn = text.substr(0, nl), where = text.substr(nl + 1);
    where = where.substr(0, std::min(where.find('\n'), where.find(" (discriminator")));
    if (fn == "??" || where.rfind("??", 0) == 0)
        return "";
    return fn + " at " + where;
}

void Run::reap()
{
    int st;
    // The exit status can be collected once; ended_ keeps later calls from waiting for the same
    // process again.
    if (pid_ > 0 && !ended_ && waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        status_ = st;
        read_log();  // its last lines
    }
}

void Run::read_log()
{
    // The log appears some time after the start, so opening is retried at each call. Afterwards
    // the descriptor stays open, and its offset marks what has been read.
    if (log_fd_ < 0)
        log_fd_ = open((dir_ + "/wlcoord.log").c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd_ < 0)
        return;
    char buf[16384];
    ssize_t n;
    while ((n = read(log_fd_, buf, sizeof buf)) > 0) {
        // A read may end in the middle of a line. From "ab\ncd" the line "ab" is taken and "cd"
        // stays in partial_ until its newline arrives.
        partial_.append(buf, (size_t)n);
        size_t start = 0, eol;
        while ((eol = partial_.find('\n', start)) != std::string::npos) {
            LogLine l;
            // The time at which the tool read the line, not the one printed in it, so that it
            // compares with now_ms() elsewhere.
            l.at = now_ms();
            l.text = partial_.substr(start, eol - start);
            parse_line(l.text, &l);
            on_line(l);
            lines_.push_back(std::move(l));
            start = eol + 1;
        }
        partial_.erase(0, start);
    }
}

// The daemon's liveness line, as its health watch writes it:
// "liveness: service %u (%s) has not answered for %u ms".
void Run::on_line(LogLine &l)
{
    unsigned id, ms;
    // 63 characters, the limit in the sscanf format, and the NUL.
    char name[64];
    if (l.level != 0 || l.text.rfind("liveness: service ", 0) != 0 ||
        sscanf(l.text.c_str(), "liveness: service %u (%63[^)]) has not answered for %u ms", &id,
               name, &ms) != 3)
        return;
    // The start is dated back by the reported silence: a line read at 50000 that says 1200 ms
    // gives 48800. Later lines about an active stall change only its text.
    if (!stall_.active) {
        stall_ = Stall{true, (int)id, l.at - (int64_t)ms, "", ""};
        if (id == svc_.id)
            stall_.where = where_now().where;
    }
    stall_.line = l.text;
}

// A new thread starts without the busy time of the one before it.
void Run::watch(pid_t tid)
{
    tid_ = tid;
    busy_since_ = 0;
}

// A busy streak of the service thread longer than the bound is a stall;
// back in its loop ends it.
void Run::sample()
{
    if (tid_ <= 0 || ended_)
        return;
    ThreadState t = thread_state(pid_, tid_);
    int64_t now = now_ms();
    if (t.gone || t.idle) {
        if (t.idle)
            epfd_ = t.epfd;
        // A stall of another service, known from the log, is not ended here: this thread's state
        // says nothing about it.
        if (stall_.active && stall_.id == (int)svc_.id) {
            // A stall that began at or after op_since_ does not end a wait, see stall_due, so it
            // is recorded here when it is over.
            if (op_since_ && stall_.since >= op_since_)
                long_callbacks.push_back(
                    strf("%s: a callback of %s ran %lld ms (%s)", phase.c_str(), svc_.module,
                         (long long)(now - stall_.since), stall_.where.c_str()));
            stall_ = Stall{};
        }
        busy_since_ = 0;
        return;
    }
    if (busy_since_ == 0)
        busy_since_ = now;
    // Dated from the first busy sample, not from the moment the bound was passed. Busy from 2000,
    // it becomes a stall at 3000, and back in the loop at 3400 it has run 1400 ms.
    if (!stall_.active && now - busy_since_ >= b_.callback)
        stall_ = Stall{true, (int)svc_.id, busy_since_, t.where, ""};
    if (stall_.active && stall_.id == (int)svc_.id)
        stall_.where = t.where;
}

bool Run::stall_due() const
{
    // With op_since_ at 5000, a stall since 4800 is due and one since 5200 is not. With op_since_
    // at 0, any active stall is due.
    return stall_.active && (op_since_ == 0 || stall_.since < op_since_);
}

void Run::pump(int64_t timeout_ms)
{
    // poll skips a negative descriptor, so the third place is idle unless a reply on `control` is
    // awaited.
    struct pollfd p[3] = {{g_wake[0], POLLIN, 0}, {inotify_, POLLIN, 0}, {-1, POLLIN, 0}};
    if (control_pending_ && control.is_open())
        p[2].fd = control.fd();
    // The timeout is kept from going below 0, which would make poll wait without end.
    if (poll(p, 3, (int)std::max<int64_t>(timeout_ms, 0)) > 0) {
        char b[4096];
        while (read(g_wake[0], b, sizeof b) > 0) {
        }
        // The events themselves are thrown away: they only end the sleep, and the log is read
        // again below in any case.
        while (read(inotify_, b, sizeof b) > 0) {
        }
    }
    reap();
    read_log();
    if (control_pending_)
        control.feed();
    // A busy log can wake this far more often than the thread's state needs to be read from /proc.
    if (now_ms() >= next_sample_) {
        sample();
        next_sample_ = now_ms() + kSampleMs;
    }
}

// The order of the tests decides between outcomes that arrive together. A condition that came true
// as the daemon ended is Met, not Died, and since `met` is tested before the deadline, it gets a
// last look when time has run out.
Wake Run::wait(int64_t deadline, const std::function<bool()> &met, bool stalls)
{
    for (;;) {
        pump(0);
        if (interrupted())
            return Wake::Interrupted;
        if (met())
            return Wake::Met;
        if (ended_)
            return Wake::Died;
        if (stalls && stall_due())
            return Wake::Stalled;
        int64_t now = now_ms();
        if (now >= deadline)
            return Wake::Timeout;
        // Sleeps until the deadline or the next sample, whichever is nearer, so `met` is also
        // tested again when nothing has happened.
        pump(std::min(deadline, next_sample_) - now);
    }
}

// The index can be used, plus one, as `from` of a later search; a `from` past the last line gives
// -1.
long Run::find(size_t from, const std::function<bool(const LogLine &)> &pred) const
{
    for (size_t i = from; i < lines_.size(); i++)
        if (pred(lines_[i]))
            return (long)i;
    return -1;
}

bool Run::shell_open(std::string *err)
{
    // May be called again at any time: a connection that is open is kept, and just the missing one
    // is opened.
    if (query_.is_open() && control.is_open())
        return true;
    std::string sock = dir_ + "/shell.sock";
    if (!query_.is_open() && !query_.open(sock, kShellPort, true, 5000, err))
        return false;
    return control.is_open() || control.open(sock, kShellPort, false, 5000, err);
}

// On a failed query `s` is left as it was. An answer without "services" also returns false, but by
// then `s` has been reset.
bool Run::status(Status *s)
{
    std::string text;
    int st;
    Json j;
    if (!query_.ask("services show", 5000, &text, &st) || st != 0 || !json_parse(text, &j))
        return false;
    *s = Status{};
    if (const Json *v = j.get("init_done"))
        s->init_done = (long)v->n;
    const Json *svcs = j.get("services");
    if (!svcs)
        return false;
    for (const Json &o : svcs->items) {
        const Json *id = o.get("id");
        // The id is used directly as an index into `svc`, so entries outside 1 to 5 are passed
        // over.
        if (!id || id->n < 1 || id->n > 5)
            continue;
        SvcStatus &r = s->svc[(int)id->n];
        // A missing key reads the same as false.
        auto flag = [&](const char *k) {
            const Json *v = o.get(k);
            return v && v->b;
        };
        r.created = flag("created");
        r.initialised = flag("initialised");
        r.exited = flag("exited");
        if (const Json *v = o.get("thread_id"))
            r.tid = (long)v->n;
        if (const Json *v = o.get("creations"))
            r.creations = (long)v->n;
        if (const Json *v = o.get("last_failure"))
            r.last_failure = v->s;
        // The presence of the key counts here, not its value.
        if (o.get("responding"))
            s->has_responding = true;
    }
    return true;
}

}  // namespace pc
