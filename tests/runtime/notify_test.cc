// SPDX-License-Identifier: MIT
// Service-manager reports, received on a real datagram socket.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cmd.h"
#include "platform/notify.h"
#include "support/files.h"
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

// A health that tells init_done as it is when the report is made.
void bits_health(char *buf, size_t len)
{
    snprintf(buf, len, "bits %x", (unsigned)wc_init_done_get());
}

// READY waits for the shell, not for init_done; then a STATUS line for
// each new health text, made from the state as it is when the report runs
// (so a change another thread has not reported yet goes out with it, and
// its own late report sends nothing); another STATUS line in between makes
// the next report go out again; nothing after STOPPING.
TEST(Notify, ReadyWhenTheShellServesThenTheHealthAsItChanges)
{
    Manager m;
    ASSERT_TRUE(m.bound());
    wct::TempDir dir;
    setenv("WCR_SHELL_SOCKET", dir.file("shell.sock").c_str(), 1);
    setenv("WCR_SHELL_TCP", "0", 1);
    __atomic_store_n(&service_data.init_done, 0, __ATOMIC_RELEASE);

    ASSERT_EQ(plat_notify_start(0, bits_health), 0);
    wc_init_done_set(3);
    EXPECT_EQ(m.take(), Lines{}) << "READY before the shell serves";
    ASSERT_EQ(cshInit(0), 0);
    plat_notify_update();
    EXPECT_EQ(m.take(), Lines{"READY=1\nSTATUS=bits 8"});

    wc_init_done_set(0);
    wc_init_done_set(0);  // no change, no report
    plat_notify_update();
    EXPECT_EQ(m.take(), Lines{"STATUS=bits 9"});

    set_bits_quietly(0x4);  // bit 2, its report still on its way
    wc_init_done_set(1);
    EXPECT_EQ(m.take(), Lines{"STATUS=bits f"});
    plat_notify_init_done(0x9, 0xd);  // the late report of bit 2
    EXPECT_EQ(m.take(), Lines{});

    plat_notify_status("shell serving somewhere");
    plat_notify_update();
    EXPECT_EQ(m.take(), (Lines{"STATUS=shell serving somewhere", "STATUS=bits f"}));

    plat_notify_stopping();
    wc_init_done_clear(0);
    EXPECT_EQ(m.take(), Lines{"STOPPING=1\nSTATUS=stopping all services"});
    __atomic_store_n(&service_data.init_done, 0, __ATOMIC_RELEASE);
}

// WATCHDOG_USEC and WATCHDOG_PID read as the service manager writes them:
// whole decimal numbers, nothing around them; anything else is no
// watchdog, never a period made of a wrapped or partly read number.
TEST(Notify, WatchdogSettingsAreReadStrictly)
{
    const std::string self = std::to_string(getpid());
    struct Case {
        const char *usec;  // null: unset
        std::string pid;   // "-": unset
        int result;
        uint64_t want;
    };
    const Case cases[] = {
        {"30000000", "-", 1, 30000000},
        {"1", "-", 1, 1},
        {"0030", "-", 1, 30},
        {"30000000", self, 1, 30000000},
        {"30000000", "1", 0, 0},  // for another process
        {nullptr, "-", 0, 0},
        {nullptr, self, 0, 0},
        {"-1", "-", -1, 0},
        {"+30000000", "-", -1, 0},
        {" 30000000", "-", -1, 0},
        {"30000000 ", "-", -1, 0},
        {"30000000\n", "-", -1, 0},
        {"0x1c9c380", "-", -1, 0},
        {"3e7", "-", -1, 0},
        {"", "-", -1, 0},
        {"0", "-", -1, 0},
        {"18446744073709551615", "-", -1, 0},  // the manager's infinity
        {"18446744073709551616", "-", -1, 0},  // beyond 64 bits
        {"30000000", "", -1, 0},
        {"30000000", "0", -1, 0},
        {"30000000", "-5", -1, 0},
        {"30000000", " " + self, -1, 0},
        {"30000000", self + "x", -1, 0},
        {"30000000", "99999999999", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + c.pid);
        if (c.usec)
            setenv("WATCHDOG_USEC", c.usec, 1);
        else
            unsetenv("WATCHDOG_USEC");
        if (c.pid == "-")
            unsetenv("WATCHDOG_PID");
        else
            setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        uint64_t us = 77;
        EXPECT_EQ(plat_watchdog_usec(&us), c.result);
        EXPECT_EQ(us, c.result == 1 ? c.want : 77u);
    }
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

}  // namespace
