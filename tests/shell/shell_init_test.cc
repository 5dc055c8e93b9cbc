// SPDX-License-Identifier: MIT
// Starting the shell, the loopback-only address, the idle timeout and the
// bounds of the menu table. Each test starts the shell itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/emulator.h"
#include "platform/cmd.h"
#include "support/private_socket.h"
#include "support/shell_client.h"


using wct::ShellClient;
using wct::ShellReply;

namespace {

PrivateSocket shell_socket;

void ping(void *ctx, const char *) { cmdf(ctx, "pong\n"); }
const char *const ping_help[] = {"ping -- answer pong", nullptr};

TEST(ShellInit, RefusesBadPortsServesOnceOnLoopbackOnlyAndIdlesOut)
{
    ASSERT_TRUE(shell_socket.use());
    EXPECT_EQ(cshInit(-1), -1);
    EXPECT_EQ(cshInit(65536), -1);
    EXPECT_EQ(cshPort(), 0);

    ASSERT_EQ(setenv("WCR_SHELL_IDLE_S", "1", 1), 0);
    ASSERT_EQ(cshInit(0), 0);
    ASSERT_GT(cshPort(), 0);
    EXPECT_EQ(cshInit(0), -1);      // one shell per process

    // Bound to 127.0.0.1 itself: another loopback address finds nobody.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)cshPort());
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);

    // A session that says nothing is closed after the idle time.
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    ShellClient c;
    ASSERT_TRUE(c.connect(cshPort()));
    std::string all;
    ASSERT_TRUE(c.take_to_close(&all));
    EXPECT_EQ(all.substr(all.size() - strlen("idle for 1 s, closing the session\n")),
              "idle for 1 s, closing the session\n");
}

TEST(ShellMenuTable, BadMenusRefusedTableBoundedShellGoesOn)
{
    static const menu_entry good = {"ping", ping, nullptr, ping_help};
    ASSERT_EQ(cmdSubMenuAdd(0, &good), 0);
    EXPECT_EQ(cmdSubMenuAdd(0, &good), -1);       // the same name twice
    EXPECT_EQ(cmdSubMenuAdd(0, nullptr), -1);
    static const menu_entry bad[] = {
        {"", ping, nullptr, ping_help},
        {nullptr, ping, nullptr, ping_help},
        {"two words", ping, nullptr, ping_help},
        {"h", ping, nullptr, ping_help},           // the shell's own
        {"q", ping, nullptr, ping_help},
        {"empty", nullptr, nullptr, ping_help},    // nothing to run
    };
    for (const menu_entry &e : bad) {
        SCOPED_TRACE(e.name ? e.name : "(null)");
        EXPECT_EQ(cmdSubMenuAdd(0, &e), -1);
    }
    static char names[64][16];
    static menu_entry extra[64];
    int added = 0;
    for (int i = 0; i < 64; i++) {
        snprintf(names[i], sizeof names[i], "extra%d", i);
        extra[i] = menu_entry{names[i], ping, nullptr, ping_help};
        if (cmdSubMenuAdd(0, &extra[i]) == 0)
            added++;
    }
    EXPECT_EQ(added, 31);                          // 32 places, one is ping's

    if (cshPort() == 0) {   // (when the whole file runs in one process, it already serves)
        ASSERT_TRUE(shell_socket.use());
        ASSERT_EQ(cshInit(0), 0);
    }
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    ShellClient c;
    ASSERT_TRUE(c.connect(cshPort()));
    ASSERT_TRUE(c.machine());
    EXPECT_EQ(c.cmd("extra30").out, "pong\n");
    EXPECT_EQ(c.cmd("extra31").status, 1);
    EXPECT_EQ(c.cmd("ping").out, "pong\n");
}

} // namespace
