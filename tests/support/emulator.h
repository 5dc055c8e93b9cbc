// SPDX-License-Identifier: MIT
// Test programs that start the target's own programs (the daemon, the
// simulated driver, the cli) on a cross build start them through the
// user-mode emulator that runs the tests: the build machine's kernel cannot
// execute them itself. WCT_EMULATOR is the build's emulator command, its
// words joined by '|', and empty on a native build.
#ifndef TESTS_SUPPORT_EMULATOR_H
#define TESTS_SUPPORT_EMULATOR_H

#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <sstream>
#include <string>
#include <vector>

namespace wct {

// `argv` with the emulator's words in front on a cross build.
inline std::vector<std::string> emulated(std::vector<std::string> argv)
{
    std::vector<std::string> pre;
    std::stringstream ss(WCT_EMULATOR);
    for (std::string w; std::getline(ss, w, '|');)
        pre.push_back(w);
    argv.insert(argv.begin(), pre.begin(), pre.end());
    return argv;
}

// True on a cross build, whose tests run under the emulator.
inline bool emulated_build() { return WCT_EMULATOR[0] != '\0'; }

// Why the shell cannot tell who connects over TCP here, or null when it
// can. It learns the peer's uid from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) or, without them (user-mode emulation passes only
// the route, uevent and audit netlink families), from /proc/net/tcp.
inline const char *sock_diag_missing()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        close(fd);
        return nullptr;
    }
    if (access("/proc/net/tcp", R_OK) == 0)
        return nullptr;
    return "the shell cannot tell who connects: neither NETLINK_SOCK_DIAG nor /proc/net/tcp "
           "here, so every session is refused";
}

// The command that runs this test program again: /proc/self/exe, or under
// emulation the emulator with the program's path (the kernel cannot start
// the program itself). Build it before fork.
inline std::vector<std::string> self_command()
{
    if (!emulated_build())
        return {"/proc/self/exe"};
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    return emulated({path});
}

// argv of `words` (which must outlive it), null-terminated.
inline std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (std::string &w : words)
        v.push_back(w.data());
    v.push_back(nullptr);
    return v;
}

} // namespace wct

// First statement of a test (or fixture SetUp) that needs shell sessions.
#define WCT_SKIP_WITHOUT_SOCK_DIAG()                       \
    do {                                                   \
        if (const char *why_ = wct::sock_diag_missing())   \
            GTEST_SKIP() << why_;                          \
    } while (0)

#endif
