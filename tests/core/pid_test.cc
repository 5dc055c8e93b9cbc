// SPDX-License-Identifier: MIT
// The process-id lookup against the real daemon. The lookups run in a pid
// namespace of their own with its own /proc, so that no other daemon on the
// machine takes part and the pids are known.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "emulator.h"
#include "core/core.h"
#include "core_fixture.h"
#include "wlcoord/wlcoord.h"

extern char **environ;

namespace {

struct Started {
    pid_t pid = -1;
    int log = -1;
};

// Starts the real daemon with its log on a pipe and waits until its main
// loop runs (its name is set long before).
Started start_daemon()
{
    Started s;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return s;
    // The shell's socket is in the file system, which the namespace
    // shares: one of the test's own, in its working folder.
    char cwd[512];
    if (!getcwd(cwd, sizeof cwd - 32))
        return s;
    setenv("WCR_SHELL_SOCKET", (std::string(cwd) + "/pid_test_shell.sock").c_str(), 1);
    std::vector<std::string> cmd = wct::emulated({WCT_DAEMON});
    std::vector<char *> argv = wct::argv_of(cmd);
    s.pid = fork();
    if (s.pid == 0) {
        dup2(fds[1], 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    s.log = fds[0];
    std::string text;
    while (text.find("Entering evloopRun") == std::string::npos) {
        struct pollfd p = {s.log, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 10000) == 1 ? read(s.log, buf, sizeof buf) : -1;
        if (n <= 0) {
            fprintf(stderr, "daemon %d never ran: %s\n", (int)s.pid, text.c_str());
            s.pid = -1;
            break;
        }
        text.append(buf, (size_t)n);
    }
    return s;
}

void stop_daemon(const Started &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    if (s.log >= 0)
        close(s.log);
}

// One lookup: its result and whether it wrote `line` at `level`.
bool lookup_says(int32_t want, const std::string &line, int level)
{
    fake_reset();
    int32_t got = wc_get_pid();
    bool logged = fake_has_log(line, level);
    if (got != want || !logged)
        fprintf(stderr, "wc_get_pid() = %d (want %d), line \"%s\" %s\n", (int)got, (int)want,
                line.c_str(), logged ? "logged" : "missing");
    return got == want && logged;
}

// The first process of the namespace: mounts its /proc and looks up.
int lookups_in_namespace()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        perror("mount");
        return 2;
    }
    setenv("WCR_DBG_LEVELS", "1", 1);
    if (!lookup_says(-1, "wlcoord_prog not found\n", 0))
        return 3;
    Started first = start_daemon();
    if (first.pid < 0)
        return 4;
    // The daemon's file is "wlcoord": the name it gave itself is what counts.
    bool ok = lookup_says(first.pid, "PID of wlcoord_prog: " + std::to_string(first.pid) + "\n", 2);
    // Two of them: the first one listed, the lower pid.
    Started second = start_daemon();
    ok = ok && second.pid > first.pid &&
         lookup_says(first.pid, "PID of wlcoord_prog: " + std::to_string(first.pid) + "\n", 2);
    stop_daemon(first);
    ok = ok && lookup_says(second.pid, "PID of wlcoord_prog: " + std::to_string(second.pid) + "\n", 2);
    stop_daemon(second);
    ok = ok && lookup_says(-1, "wlcoord_prog not found\n", 0);
    if (ok)
        fprintf(stderr, "every lookup as expected\n");
    return ok ? 0 : 5;
}

[[noreturn]] void run_in_namespace()
{
    if (unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        perror("unshare");
        _exit(1);
    }
    pid_t init = fork();
    if (init == 0)
        _exit(lookups_in_namespace());
    int st = 0;
    if (init < 0 || waitpid(init, &st, 0) != init || !WIFEXITED(st))
        _exit(1);
    _exit(WEXITSTATUS(st));
}

TEST(ProcessId, FindsTheRunningDaemonByItsName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a pid namespace of its own";
    if (!wct::emulated_build())   // (the emulator cannot re-execute the test: it forks)
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_namespace(), ::testing::ExitedWithCode(0), "every lookup as expected");
}

} // namespace
