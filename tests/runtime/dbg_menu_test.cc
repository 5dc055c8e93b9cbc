// SPDX-License-Identifier: MIT
// The shell's "log" menu over a real shell session: what "log show" tells,
// levels set per module and for all, kept for a thread of the module set up
// later, and the arguments refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <utility>

#include "support/private_socket.h"
#include "support/shell_client.h"
#include "platform/cmd.h"
#include "platform/dbg.h"
#include "platform/evloop.h"

using wct::ShellClient;
using wct::ShellReply;

namespace {

// A service thread of module PMLO setting up its log, as each (re)start does.
void start_pmlo_thread()
{
    std::thread t([] {
        dbg_options opt = {"PMLO", "RT_LM_LEVELS"};
        dbgInit1(1, &opt);
    });
    t.join();
}

class LogMenu : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        setenv("RT_LM_LEVELS", "WC=2,PMLO=1,NOSUCH=3", 1);
        dbg_options opt = {"WC", "RT_LM_LEVELS"};
        ASSERT_EQ(dbgInit1(0, &opt), 0);
        start_pmlo_thread();
        static PrivateSocket socket;   // not the default path other tests may hold
        ASSERT_TRUE(socket.use());
        ASSERT_EQ(cshInit(0), 0);
        ASSERT_EQ(evloopRunPrepare(0), 0);  // the main loop's start adds the menu
    }
    void SetUp() override
    {
        ASSERT_TRUE(c.connect(cshPort()));
        ASSERT_TRUE(c.machine());
    }
    ShellClient c;
};

TEST_F(LogMenu, ShowTellsLevelsSettingSinksAndLimit)
{
    ShellReply r = c.cmd("log show");
    EXPECT_EQ(r.status, 0);
    for (const char *want : {"  WC             id 0  2\n", "  PMLO           id 1  1\n",
                             "  (other ids)    id 6+ 1\n", "setting: RT_LM_LEVELS=\"WC=2,PMLO=1,NOSUCH=3\"\n",
                             "  names that match no module: NOSUCH (names match exactly)\n",
                             "  syslog  off (WCR_DBG_SYSLOG=1 turns it on in the foreground)\n", "  file    off\n",
                             "limit: 10 lines per call site per 5000 ms (syslog, journal; lines of outside input: every sink), "
                             "0 suppressed\n"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\nin:\n" << r.out;
    EXPECT_NE(r.out.find("  stderr  on, "), std::string::npos) << r.out;
}

TEST_F(LogMenu, LevelsSetAtRunTimeHoldForThreadsSetUpLater)
{
    EXPECT_EQ(c.cmd("log level PMLO=3").out, "level of PMLO set to 3\n");
    EXPECT_EQ(dbg_level[1], 3);
    EXPECT_EQ(dbg_level[0], 2);
    start_pmlo_thread();  // a restarted service keeps the operator's level
    EXPECT_EQ(dbg_level[1], 3);

    EXPECT_EQ(c.cmd("log level pmlo=0").out, "log level: no module named \"pmlo\"; names match exactly, see \"log show\"\n");
    EXPECT_EQ(dbg_level[1], 3);

    // Every wrong argument, a word too many as well, is a usage error that
    // changes nothing.
    const std::string usage =
        "usage: log level [MODULE=]N  (N from -1 to 99; module names as \"log show\" lists them)\n";
    const std::pair<const char *, std::string> bad[] = {
        {"log level", usage},     {"log level x", usage},    {"log level WC=", usage},
        {"log level =3", usage},  {"log level 100", usage},  {"log level -2", usage},
        {"log level 3x", usage},  {"log level 3 4", usage},  {"log level WC=0 PMLO=0", usage},
        {"log show all", "usage: log show  (no arguments)\n"},
    };
    for (const auto &[line, want] : bad) {
        SCOPED_TRACE(line);
        ShellReply r = c.cmd(line);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, CMD_STATUS_USAGE);
    }
    EXPECT_EQ(dbg_level[0], 2);
    EXPECT_EQ(dbg_level[1], 3);

    EXPECT_EQ(c.cmd("log level 0").out, "level of every module set to 0\n");
    for (int i = 0; i < DBG_MAX_IDS; ++i)
        EXPECT_EQ(dbg_level[i], 0) << i;
    start_pmlo_thread();  // "every module" holds for later threads too
    EXPECT_EQ(dbg_level[1], 0);
    EXPECT_EQ(c.cmd("log level 1").out, "level of every module set to 1\n");
}

}  // namespace
