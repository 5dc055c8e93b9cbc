// SPDX-License-Identifier: MIT
// Service-manager reports of init_done, received on a real datagram socket.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/notify.h"
#include "wlcoord/service.h"

namespace {

// A manager's socket on an abstract name, set as NOTIFY_SOCKET before the
// first report reads it. A report is queued on it when sendto returns.
class Manager {
public:
    Manager()
    {
        std::string name = "wct-notify-unit-" + std::to_string(getpid());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path + 1, name.data(), name.size());
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
        setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    }
    ~Manager() { close(fd_); }
    bool bound() const { return bound_; }
    // Every report queued so far.
    std::vector<std::string> take()
    {
        std::vector<std::string> got;
        char buf[512];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buf, (size_t)n);
        return got;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

void set_bits_quietly(uint16_t m) { __atomic_fetch_or(&service_data.init_done, m, __ATOMIC_ACQ_REL); }

using Lines = std::vector<std::string>;

// Ready once, silent on the way down, and on the driver's return the
// handshake line before readiness, even when the link's report of bit 0
// comes after the last service's report of its own bit.
TEST(Notify, ReportsFollowTheStatesWhenTwoThreadsCross)
{
    Manager m;
    ASSERT_TRUE(m.bound());
    __atomic_store_n(&service_data.init_done, 0, __ATOMIC_RELEASE);
    ASSERT_EQ(plat_notify_start(0, 0x7), 0);
    EXPECT_EQ(m.take(), Lines{});

    wc_init_done_set(0);
    wc_init_done_set(1);
    EXPECT_EQ(m.take(), Lines{});
    wc_init_done_set(2);
    EXPECT_EQ(m.take(), Lines{"READY=1\nSTATUS=all services ready"});

    wc_init_done_clear(0);
    wc_init_done_clear(1);
    wc_init_done_clear(2);
    EXPECT_EQ(m.take(), Lines{});

    // The link sets bit 0 and is overtaken before it reports; the services
    // then set theirs and report first.
    set_bits_quietly(0x1);
    wc_init_done_set(1);
    wc_init_done_set(2);
    EXPECT_EQ(m.take(), (Lines{"STATUS=driver handshake complete, services initialising",
                               "STATUS=all services ready"}));
    plat_notify_init_done(0x0, 0x1);  // the link's late report
    EXPECT_EQ(m.take(), Lines{});

    // A service that has ended is no longer waited for.
    wc_init_done_clear(2);
    __atomic_store_n(&service_data.exited[2], 1, __ATOMIC_RELEASE);
    wc_init_done_clear(1);
    wc_init_done_set(1);
    EXPECT_EQ(m.take(), Lines{"STATUS=all services ready"});
    __atomic_store_n(&service_data.exited[2], 0, __ATOMIC_RELEASE);
    __atomic_store_n(&service_data.init_done, 0, __ATOMIC_RELEASE);
}

}  // namespace
