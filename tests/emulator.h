// Test programs that start the target's own programs (the daemon, the
// simulated driver, the cli) on a cross build start them through the
// user-mode emulator that runs the tests: the build machine's kernel cannot
// execute them itself. WCT_EMULATOR is the build's emulator command, its
// words joined by '|', and empty on a native build.
#ifndef TESTS_EMULATOR_H
#define TESTS_EMULATOR_H

#include <netinet/in.h>
#include <stdio.h>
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

// Whether /proc/net/tcp shows a loopback listener's address as this
// process reads it (the kernel's byte order is ours).
inline bool proc_net_tcp_in_our_order()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bool ok = false;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        if (FILE *f = fopen("/proc/net/tcp", "re")) {
            char line[512];
            unsigned addr, port;
            while (!ok && fgets(line, sizeof line, f))
                ok = sscanf(line, " %*u: %8X:%4X", &addr, &port) == 2 && port == ntohs(a.sin_port) &&
                     addr == a.sin_addr.s_addr;
            fclose(f);
        }
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// Why the shell cannot tell who connects over TCP here, or null when it
// can. It learns the peer's uid from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG) or, without them, from /proc/net/tcp. User-mode
// emulation passes only the route, uevent and audit netlink families; for
// a guest of the other byte order than the build machine, /proc/net/tcp
// then shows addresses in the build machine's order and matches nothing.
inline const char *sock_diag_missing()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        close(fd);
        return nullptr;
    }
    if (proc_net_tcp_in_our_order())
        return nullptr;
    return "the shell cannot tell who connects: no NETLINK_SOCK_DIAG here (user-mode emulation "
           "does not carry it) and /proc/net/tcp comes from a kernel of the other byte order, "
           "so every session is refused";
}

} // namespace wct

// First statement of a test (or fixture SetUp) that needs shell sessions.
#define WCT_SKIP_WITHOUT_SOCK_DIAG()                       \
    do {                                                   \
        if (const char *why_ = wct::sock_diag_missing())   \
            GTEST_SKIP() << why_;                          \
    } while (0)

#endif
