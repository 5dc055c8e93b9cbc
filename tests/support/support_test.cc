// SPDX-License-Identifier: MIT
// The contract every test leans on: how a child's end is reported, what
// reaches it of the environment, and that its output is all there.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "support/process.h"
#include "support/run.h"

namespace {

TEST(Support, ExitsAreReportedAsStatusSignalOrTimeOut)
{
    const struct {
        const char *script;
        int timeout_ms;
        int status;
    } cases[] = {
        {"exit 0", 10000, 0},
        {"exit 3", 10000, 3},
        {"kill -TERM $$", 10000, 128 + 15},
        {"kill -KILL $$", 10000, 128 + 9},
        {"exec sleep 30", 200, -1},  // killed after the deadline
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(wct::run({"/bin/sh", "-c", c.script}, nullptr, c.timeout_ms), c.status);
    }
}

TEST(Support, InputOutputAndErrorKeepTheirOwnStreams)
{
    wct::Ran r = wct::run_with_input({"/bin/sh", "-c", "cat; echo to-err >&2; exit 4"}, "line\n");
    EXPECT_TRUE(r.fed);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "line\n");
    EXPECT_EQ(r.err, "to-err\n");

    // Output larger than a pipe holds, written before the exit, is all read.
    std::string out;
    EXPECT_EQ(wct::run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"}, &out), 0);
    EXPECT_EQ(out.size(), 300000u);
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

TEST(Support, EnvironmentIsReplacedAndDroppedByName)
{
    setenv("WCT_SUPPORT_KEPT", "inherited", 1);
    setenv("WCT_SUPPORT_SET", "inherited", 1);
    setenv("WCT_SUPPORT_DROPPED", "inherited", 1);
    wct::Process::Options o;
    o.env = {{"WCT_SUPPORT_SET", "given"}};
    o.drop_env = {"WCT_SUPPORT_DROP"};
    wct::Process p;
    ASSERT_TRUE(p.start(
        {"/bin/sh", "-c", "echo $WCT_SUPPORT_KEPT-$WCT_SUPPORT_SET-${WCT_SUPPORT_DROPPED:-none}"},
        o));
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.output(), "inherited-given-none\n");
    EXPECT_GT(p.exited_at_us(), 0);
}

TEST(Support, WaitsEndWithTheOutputOrTheMatch)
{
    wct::Process p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "echo one; read x; echo two $x"}));
    size_t one = p.wait_text("one\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_TRUE(p.write_line("more"));
    EXPECT_NE(p.wait_output("two (m[a-z]+)\n", 5000, one), std::string::npos);
    // Once the output has ended a wait says so at once, deadline or not.
    EXPECT_EQ(p.wait_text("three", 600000), std::string::npos);
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
