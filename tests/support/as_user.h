// SPDX-License-Identifier: MIT
// Code run as another user, in a forked child (tests that need a peer,
// listener or file of a user other than root). The test process has
// threads of its own, so `body` may make async-signal-safe calls only; its
// result is the child's exit status. The child becomes the user with the
// group of the same number and no supplementary group (none of root's);
// one that cannot exits with 100. A program of the build started as
// another user (Process::Options::uid) runs from a copy the user can reach.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/emulator.h"

namespace wct {

constexpr int AS_USER_FAILED = 100;

// Starts the child; its pid, -1 when fork failed. The caller reaps it.
template <typename Body> pid_t fork_as(uid_t uid, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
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

// Why `uid` cannot start a program of the build here, "" when it can. The
// program itself is copied for the user (Process), and that copy lies in
// /tmp; on a cross build the emulator and the target's libraries (its -L
// folder) are the system's, so they are checked, not copied.
inline std::string unreachable_for(uid_t uid)
{
    struct Need {
        std::string path, what;
        int mode;
    };
    std::vector<Need> needs = {{"/tmp", "the folder of the copy", X_OK}};
    std::vector<std::string> emu = emulated({});
    if (!emu.empty()) {
        std::string found = emu[0];
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (size_t at = 0; found.find('/') == std::string::npos && at <= dirs.size();) {
            size_t end = dirs.find(':', at);
            end = end == std::string::npos ? dirs.size() : end;
            std::string candidate = dirs.substr(at, end - at) + "/" + emu[0];
            if (access(candidate.c_str(), X_OK) == 0)
                found = candidate;
            at = end + 1;
        }
        needs.push_back({found, "the emulator", X_OK});
        for (size_t i = 1; i + 1 < emu.size(); i++)
            if (emu[i] == "-L")
                needs.push_back({emu[i + 1], "the target's libraries", R_OK | X_OK});
    }
    int rc = run_as(uid, [&needs] {
        for (size_t i = 0; i < needs.size(); i++)
            if (access(needs[i].path.c_str(), needs[i].mode) != 0)
                return (int)i + 1;
        return 0;
    });
    if (rc == 0)
        return "";
    std::string who = "uid " + std::to_string(uid);
    if (rc == AS_USER_FAILED)
        return "cannot become " + who;
    if (rc > 0 && rc <= (int)needs.size())
        return who + " cannot reach " + needs[rc - 1].path + " (" + needs[rc - 1].what + ")";
    return "cannot run a check as " + who + " (status " + std::to_string(rc) + ")";
}

}  // namespace wct
