// SPDX-License-Identifier: MIT
#include "support/isolate.h"

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wct {

namespace {

bool g_isolated = false;

}  // namespace

// Under emulation the emulator's own threads are there already, so the
// test is started inside new namespaces instead (WCT_UNSHARED, set by the
// build: tests/integration/CMakeLists.txt) and only brings up loopback.
void isolate()
{
    if (geteuid() != 0 || getenv("WCT_NO_ISOLATION"))
        return;
    if (!getenv("WCT_UNSHARED")) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        g_isolated = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
}

bool isolated() { return g_isolated; }

}  // namespace wct
