// SPDX-License-Identifier: MIT
// wlcoord-cli against the real daemon: a refused or wrong command fails
// the cli with the shell's text, each daemon is reached through its own
// socket, a daemon that does not answer is given up, and the interactive
// mode on a terminal completes, cancels and keeps its history.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/console.h"
#include "support/emulator.h"
#include "support/files.h"
#include "support/run.h"
#include "support/status.h"
#include "wlcoord/version.h"

namespace {

using wct::Daemon;
using wct::now_ms;
using wct::wait_ready;
using wct::npos;
using wct::count_of;
using wct::Session;
using wct::cli_all;
using wct::python_on_json;
using wct::Console;

// Every wrong, missing or refused argument of the "services" menu (and of
// the log menu): the operator sees the same text as before, a script sees
// wlcoord-cli fail, and the machine mode says which kind of failure it was.
TEST_F(Console, RefusedAndWrongArgumentsFailTheCli)
{
    start_all();
    Daemon &d = *d_;
    const char *const kNotSupported = "Dynamic start/stop not supported currently!";
    // What wlcoord-cli says on standard error when the shell printed nothing.
    const std::string kRefused = "wlcoord-cli: refused (status 4); see the daemon's log\n";
    const std::string kBadArgument = "wlcoord-cli: a missing, unknown or invalid argument (status 5)\n";
    struct Case {
        const char *line;
        const char *out;     // printed text, as it always was
        int status;          // in the machine mode's end marker
        const char *log;     // the level-0 line it writes, or null
        std::string said;    // wlcoord-cli's standard error when out is empty
    } cases[] = {
        {"services reinit", "", 5, nullptr, kBadArgument},
        {"services reinit pmlo", "", 5, nullptr, kBadArgument},
        {"services reinit 9", "", 5, nullptr, kBadArgument},
        {"services reinit PMLO", "Unable to reinit single service: 1, please use all \n", 4, nullptr},
        {"services reinit ERP_SERVICE", "Unable to reinit single service: 3, please use all \n", 4, nullptr},
        {"services restart", "", 5, nullptr, kBadArgument},
        {"services restart pmlo", "", 5, nullptr, kBadArgument},
        {"services restart 9", "", 5, nullptr, kBadArgument},
        {"services restart PMLO", "Unable to stop single service: 1, please all \n", 4, nullptr},
        {"services restart ENERGYSVC", "Unable to stop single service: 5, please all \n", 4, nullptr},
        {"services start", "", 4, "wc_service_start_handler", kRefused},
        {"services start pmlo", "", 4, "wc_service_start_handler", kRefused},
        {"services start PMLO", "", 4, "wc_service_start_handler", kRefused},
        {"services stop", "", 4, "wc_service_stop_handler", kRefused},
        {"services stop PMLO", "", 4, "wc_service_stop_handler", kRefused},
        {"services frobnicate", "unknown command 'frobnicate' -- h lists the commands\n", 1, nullptr},
        {"log level", nullptr, 5, nullptr},
        {"log level 100", nullptr, 5, nullptr},
        {"log level x", nullptr, 5, nullptr},
        {"log level nosuch=1", "log level: no module named \"nosuch\"; names match exactly, see \"log show\"\n",
         5, nullptr},
    };
    printf("%-30s %-6s %-4s %s\n", "command", "status", "exit", "printed");
    Session s;
    ASSERT_TRUE(s.open() && s.machine());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        size_t mark = d.log().size();
        std::string out, path;
        int st = -1;
        ASSERT_TRUE(s.command(c.line, &out, &st, &path));
        if (c.out)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out.rfind("usage: log level [MODULE=]N", 0), 0u) << out;
        EXPECT_EQ(st, c.status);
        std::vector<std::string> words;
        std::istringstream in(c.line);
        for (std::string w; in >> w;)
            words.push_back(w);
        std::string said;
        int rc = cli_all(d, words, &said);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(said, out.empty() ? c.said : out);   // the same text, on standard error
        printf("%-30s %-6d %-4d %s\n", c.line, st, rc, out.substr(0, out.find('\n')).c_str());
        std::string part = d.log().substr(mark);
        if (c.log)
            EXPECT_EQ(count_of(part, std::string("WC[0] L0: ") + c.log + ": " + kNotSupported + "\n"), 2u)
                << part;
        else
            EXPECT_EQ(count_of(part, " L0: "), 0u) << part;
    }
    // What worked still exits 0.
    std::string out;
    EXPECT_EQ(cli_all(d, {"services", "status"}, &out), 0) << out;
    EXPECT_TRUE(wait_ready(d, {1, 2, 3, 4, 5}));
}


// Two daemons in one network namespace: the second without TCP. Each
// operator's cli reaches its own daemon through that daemon's socket; a
// third daemon given the first one's socket leaves it to its holder.
TEST_F(Console, EachDaemonIsReachedThroughItsOwnSocket)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    d_ = std::make_unique<Daemon>(o);
    Daemon &first = *d_;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(wait_ready(first, {1, 2, 3, 4, 5}));

    Daemon::Options o2 = o;
    o2.env = {{"WCR_SHELL_TCP", "0"}};
    Daemon second(o2);
    ASSERT_TRUE(second.start());
    ASSERT_NE(second.wait_log("shell: serving " + second.shell_socket()), npos);
    ASSERT_TRUE(wait_ready(second, {1, 2, 3, 4, 5}));
    EXPECT_NE(first.shell_socket(), second.shell_socket());

    for (Daemon *d : {&first, &second}) {
        int st = -1;
        EXPECT_EQ(d->cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(d->pid()) + ")\n");
        EXPECT_EQ(st, 0);
        std::string out;
        ASSERT_EQ(cli_all(*d, {"-j", "services", "show"}, &out), 0) << out;
        EXPECT_EQ(python_on_json(out, "print(d['pid'])"), std::to_string(d->pid()) + "\n");
        printf("daemon pid %d, socket %s: version says \"%s\"\n", (int)d->pid(),
               d->shell_socket().c_str(), d->cli({"version"}).c_str());
    }
    // TCP reaches the first one only: the second serves no port.
    std::string out;
    EXPECT_EQ(wct::run({wct::bin_path("wlcoord-cli"), "-p", "7797", "version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.count_log("serving 127.0.0.1"), 0);

    // The first one's socket, asked for by another: refused, named.
    Daemon::Options o3 = o;
    o3.env = {{"WCR_SHELL_TCP", "0"}, {"WCR_SHELL_SOCKET", first.shell_socket()}};
    Daemon third(o3);
    ASSERT_TRUE(third.start());
    EXPECT_NE(third.wait_log("L0: shell: " + first.shell_socket() + " is held by another live daemon"),
              npos);
    int st = -1;
    EXPECT_EQ(first.cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(first.pid()) + ")\n");
    for (Daemon *d : {&second, &third}) {
        d->signal(SIGTERM);
        EXPECT_EQ(d->wait_exit(30000), 0);
    }
}

// A daemon that does not answer (stopped, or wedged) is given up after
// -t seconds, said on standard error, with a status of its own that a
// script tells from a refusal (1); the daemon is none the worse for it.
TEST_F(Console, CliGivesUpOnADaemonThatDoesNotAnswer)
{
    start_all();
    Daemon &d = *d_;
    ASSERT_TRUE(d.signal(SIGSTOP));
    struct Resume {
        Daemon &d;
        ~Resume() { d.signal(SIGCONT); }
    } resume{d};
    const std::string said =
        "wlcoord-cli: the shell did not answer within 1 s; giving up (-t sets the wait)\n";
    const std::string cli = wct::bin_path("wlcoord-cli");
    for (const char *input : {"", "services status\n"}) {   // one shot, lines from a pipe
        SCOPED_TRACE(input);
        std::vector<std::string> argv = {cli, "-s", d.shell_socket(), "-t", "1"};
        if (!*input)
            argv.insert(argv.end(), {"services", "status"});
        int64_t t0 = now_ms();
        wct::Ran r = wct::run_with_input(argv, input, 30000);
        int64_t took = now_ms() - t0;
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said);
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 20000);
    }
    ASSERT_TRUE(d.signal(SIGCONT));
    int st = -1;
    EXPECT_EQ(d.cli({"version"}, &st), "wlcoord " WLCOORD_VERSION " (pid " + std::to_string(d.pid()) + ")\n");
    EXPECT_EQ(st, 0);
}

// wlcoord-cli on a terminal of its own (a pty), as an operator types.
class Terminal {
  public:
    Terminal(const std::string &socket, const std::string &home)
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("TERM", "dumb", 1);
            // Through the emulator on a cross build.
            std::vector<std::string> words = wct::emulated({wct::bin_path("wlcoord-cli"), "-s", socket});
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Terminal()
    {
        if (pid_ > 0 && wait_exit(0) == -1) {
            kill(pid_, SIGKILL);
            wait_exit(5000);
        }
        if (slave_ >= 0)
            close(slave_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Keys reach the cli only once its line editor has the terminal in raw
    // mode: typed while it is still cooked (between two lines), a Ctrl-D is
    // taken by the terminal itself as the end of an empty cooked line and
    // never reaches the editor.
    bool type(const std::string &keys)
    {
        return wait_raw() && write(fd_, keys.data(), keys.size()) == (ssize_t)keys.size();
    }
    bool wait_raw(int timeout_ms = 10000)
    {
        if (slave_ < 0)
            slave_ = open(ptsname(fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            termios t{};
            if (slave_ < 0 || tcgetattr(slave_, &t) != 0)
                return false;
            if (!(t.c_lflag & ICANON))
                return true;
            // No event tells of a terminal's mode change: look again soon.
            if (now_ms() >= deadline)
                return false;
            poll(nullptr, 0, 1);
        }
    }
    // Waits until `what` has come after what the last wait consumed.
    bool wait_for(const std::string &what, int timeout_ms = 10000)
    {
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            size_t at = seen_.find(what, from_);
            if (at != std::string::npos) {
                from_ = at + what.size();
                return true;
            }
            long left = deadline - now_ms();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen_.append(buf, (size_t)n);
        }
    }
    const std::string &seen() const { return seen_; }
    // Exit status, 128 + signal, -1 at the deadline.
    int wait_exit(int timeout_ms)
    {
        long deadline = now_ms() + timeout_ms;
        for (;;) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            // The terminal's output is drained meanwhile, so that the cli
            // never blocks writing to it; its end is what ends the wait.
            long left = deadline - now_ms();
            if (left <= 0)
                return -1;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, (int)std::min(left, 100L)) > 0) {
                char buf[4096];
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0)
                    seen_.append(buf, (size_t)n);
            }
        }
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int slave_ = -1;   // our own opening of the cli's terminal, to read its mode
    std::string seen_;
    size_t from_ = 0;
};


TEST_F(Console, InteractiveCliCompletesCancelsAndKeepsItsHistory)
{
    std::string help;
    wct::run({wct::bin_path("wlcoord-cli"), "--help"}, &help, 10000);   // (the harness adds the emulator)
    if (help.find("this build has no") != npos)
        GTEST_SKIP() << "this wlcoord-cli was built without libedit (no line editing)";
    start_all();
    Daemon &d = *d_;
    wct::TempDir home;
    const std::string history = home.file(".wlcoord_history");
    {
        Terminal t(d.shell_socket(), home.path());
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        // The argument completes to a service name ...
        ASSERT_TRUE(t.type("services restart ENE\t"));
        ASSERT_TRUE(t.wait_for("ENERGYSVC ")) << t.seen();
        // ... and Ctrl-C drops the line: no restart, a fresh prompt, the cli on.
        size_t mark = d.log().size();
        ASSERT_TRUE(kill(t.pid(), 0) == 0 && t.type("\x03"));
        ASSERT_TRUE(t.wait_for("^C")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("services reinit ADM\t"));
        ASSERT_TRUE(t.wait_for("ADMCTRL ")) << t.seen();
        ASSERT_TRUE(t.type("\r"));
        ASSERT_TRUE(t.wait_for("Unable to reinit single service: 4, please use all")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        // "al" has one candidate, all.
        ASSERT_TRUE(t.type("services reinit al\t"));
        ASSERT_TRUE(t.wait_for("all ")) << t.seen();
        ASSERT_TRUE(t.type("\x03"));
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("version\r"));
        ASSERT_TRUE(t.wait_for("(pid " + std::to_string(d.pid()) + ")")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        EXPECT_EQ(count_of(d.log().substr(mark), "Prepare"), 0u);
        EXPECT_EQ(count_of(d.log().substr(mark), "wc_join_service"), 0u);
        // A signal ends it, with the history saved first.
        ASSERT_EQ(kill(t.pid(), SIGTERM), 0);
        EXPECT_EQ(t.wait_exit(10000), 128 + SIGTERM) << t.seen();
    }
    // (libedit's file format: a magic line, blanks as \040)
    const std::string kept = "_HiStOrY_V2_\nservices\\040reinit\\040ADMCTRL\\040\nversion\n";
    EXPECT_EQ(wct::read_file(history), kept);

    // q, end of input, quit and exit save it too, the earlier lines kept.
    for (const char *end : {"q\r", "\x04", "quit\r", "exit\r"}) {
        Terminal t(d.shell_socket(), home.path());
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type("ping\r"));   // unknown: it fails, the session goes on
        ASSERT_TRUE(t.wait_for("unknown command 'ping'")) << t.seen();
        ASSERT_TRUE(t.wait_for("wlcoord> ")) << t.seen();
        ASSERT_TRUE(t.type(end));
        EXPECT_EQ(t.wait_exit(10000), 0) << t.seen();
    }
    EXPECT_EQ(wct::read_file(history), kept + "ping\nq\nping\nping\nquit\nping\nexit\n");
}

} // namespace
