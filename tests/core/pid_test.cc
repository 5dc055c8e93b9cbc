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

#include <memory>
#include <string>

#include "support/emulator.h"
#include "support/process.h"
#include "core/core.h"
#include "core_fixture.h"
#include "wlcoord/wlcoord.h"

namespace {

// Starts the real daemon with its log on a pipe and waits until its main
// loop runs (its name is set long before); null when it never ran.
std::unique_ptr<wct::Process> start_daemon()
{
    // The shell's socket is in the file system, which the namespace
    // shares: one of the test's own, in its working folder.
    char cwd[512];
    if (!getcwd(cwd, sizeof cwd - 32))
        return nullptr;
    wct::Process::Options o;
    o.env = {{"WCR_SHELL_SOCKET", std::string(cwd) + "/pid_test_shell.sock"}};
    o.stderr_pipe = true;
    auto d = std::make_unique<wct::Process>();
    if (!d->start({WCT_DAEMON}, o))
        return nullptr;
    if (d->wait_error_text("Entering evloopRun", 10000) == std::string::npos) {
        fprintf(stderr, "daemon %d never ran: %s\n", (int)d->pid(), d->error().c_str());
        return nullptr;
    }
    return d;
}

void stop_daemon(wct::Process &d)
{
    d.kill(SIGTERM);
    d.wait_exit(10000);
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
    std::unique_ptr<wct::Process> first = start_daemon();
    if (!first)
        return 4;
    // The daemon's file is "wlcoord": the name it gave itself is what counts.
    bool ok = lookup_says(first->pid(), "PID of wlcoord_prog: " + std::to_string(first->pid()) + "\n", 2);
    // Two of them: the first one listed, the lower pid.
    std::unique_ptr<wct::Process> second = start_daemon();
    ok = ok && second && second->pid() > first->pid() &&
         lookup_says(first->pid(), "PID of wlcoord_prog: " + std::to_string(first->pid()) + "\n", 2);
    stop_daemon(*first);
    ok = ok && second &&
         lookup_says(second->pid(), "PID of wlcoord_prog: " + std::to_string(second->pid()) + "\n", 2);
    if (second)
        stop_daemon(*second);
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
