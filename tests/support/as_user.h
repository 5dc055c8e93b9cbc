// SPDX-License-Identifier: MIT
// Code run as another user, in a forked child (tests that need a peer,
// listener or file of a user other than root). The test process has
// threads of its own, so `body` may make async-signal-safe calls only; its
// result is the child's exit status. A child that cannot become the user
// exits with 100.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wct {

constexpr int AS_USER_FAILED = 100;

// Starts the child; its pid, -1 when fork failed. The caller reaps it.
template <typename Body> pid_t fork_as(uid_t uid, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(AS_USER_FAILED);
        _exit(body());
    }
    return pid;
}

// Runs the child to its end: its exit status, -1 when it could not be
// started or did not exit normally.
template <typename Body> int run_as(uid_t uid, Body body)
{
    pid_t pid = fork_as(uid, body);
    if (pid < 0)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

}  // namespace wct
