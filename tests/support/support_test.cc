// SPDX-License-Identifier: MIT
// The contract every test leans on: how a child's end is reported, what
// reaches it of the environment, and that its output is all there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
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
        const char *fate;  // a regular expression
    } cases[] = {
        {"exit 0", 10000, 0, "exit 0"},
        {"exit 3", 10000, 3, "exit 3"},
        {"kill -TERM $$", 10000, 128 + 15, "killed by signal 15 \\(Terminated\\)"},
        {"kill -KILL $$", 10000, 128 + 9, "killed by signal 9 \\(Killed\\)"},
        {"exit 137", 10000, 137, "exit 137"},  // not a signal, whatever the number
        // Killed after the deadline; what it was doing then is told: its
        // state, where the kernel names it the function it waits in, and
        // its command line (the shell's until its exec).
        {"exec sleep 30", 200, -1,
         "running \\(state [A-Z]( in \\w+)?: (/bin/sh -c exec )?sleep 30\\)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(wct::run({"/bin/sh", "-c", c.script}, nullptr, c.timeout_ms), c.status);
        wct::Ran r = wct::run_with_input({"/bin/sh", "-c", c.script}, "", c.timeout_ms);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(r.fate, std::regex(c.fate))) << r.fate;
        EXPECT_GE(r.ms, c.status == -1 ? c.timeout_ms : 0);
    }
}

// A -1 that is no time-out says what failed instead.
TEST(Support, FailuresToStartOrToReapAreNamed)
{
    // Someone else reaped the child: its exit cannot be read any more.
    wct::Process p;
    ASSERT_TRUE(p.start({"/bin/true"}));
    ASSERT_EQ(waitpid(p.pid(), nullptr, 0), p.pid());
    EXPECT_EQ(p.wait_exit(), -1);
    EXPECT_EQ(p.fate(), "wait4: No child processes");

    // No descriptor left for the pipes (in a child of its own: the limit
    // would hold for the whole test program).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit none = {0, 0};
        wct::Process q;
        bool ok = setrlimit(RLIMIT_NOFILE, &none) == 0 && !q.start({"/bin/true"}) &&
                  q.fate() == "not started: pipe2: Too many open files" && q.wait_exit() == -1;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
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
