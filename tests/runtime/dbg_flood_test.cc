// SPDX-License-Identifier: MIT
// A local user who cannot use the shell cannot flood the log either: the
// lines its refused connections cause are limited on every sink (the file
// and standard error too) and summed up, while the operator's own lines
// stay. The shell and the log run in a child process of their own (the
// sinks are set up once per process), as in the daemon.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/private_socket.h"
#include "support/emulator.h"
#include "support/as_user.h"
#include "support/files.h"
#include "support/process.h"
#include "support/shell_client.h"
#include "platform/cmd.h"
#include "platform/dbg.h"
#include "platform/evloop.h"

namespace {

// The child: the shell with the "log" menu, until a line on standard input.
const int g_child = [] {
    if (!getenv("RT_FL_CHILD"))
        return 0;
    dbg_options opt = {"WC", "RT_FL_LEVELS"};
    dbgInit1(0, &opt);
    if (cshInit(0) != 0 || evloopRunPrepare(0) != 0)
        _exit(3);
    (void)!write(1, "ready\n", 6);
    char c;
    while (read(0, &c, 1) == 1 && c != '\n') {
    }
    exit(0);  // as the daemon ends: what the limit holds back is told
}();

// As another user, in a forked child (async-signal-safe calls only):
// `tries` connections, each of which must be refused. Its exit status.
int refused_in_a_loop(const char *path, int tries)
{
    static const char want[] = "refused: uid 65534 may not use this shell";
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    memcpy(u.sun_path, path, strlen(path) + 1);
    for (int i = 0; i < tries; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0)
            return 2;
        char buf[256];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0)
            got += (size_t)n;
        close(fd);
        if (got < sizeof want - 1 || memcmp(buf, want, sizeof want - 1) != 0)
            return 3;
    }
    return 0;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream f(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);)
        v.push_back(l);
    return v;
}

TEST(DbgFlood, RefusedPeersAreLimitedOnEverySinkAndTheOperatorsLinesStay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    constexpr int kClients = 4, kTries = 250;
    wct::TempDir d("rt_dbg_flood_");
    PrivateSocket sock;
    ASSERT_TRUE(d.ok() && sock.ok());
    const std::string file = d.file("all.log"), err = d.file("stderr.log");
    wct::Process::Options o;
    o.env = {{"RT_FL_CHILD", "1"},
             {"RT_FL_LEVELS", "1"},
             {"WCR_DBG_FILE", file},
             {"WCR_SHELL_SOCKET", sock.path()},
             {"WCR_SHELL_TCP", "0"}};
    o.drop_env = {"WCR_", "RT_FL_", "JOURNAL_"};  // the default limit, no journal
    o.err_file = err;
    const auto started = std::chrono::steady_clock::now();
    wct::Process shell;
    ASSERT_TRUE(shell.start(wct::self_command(), o));
    ASSERT_NE(shell.wait_text("ready\n", 20000), std::string::npos) << shell.output();
    // Opened up on purpose: only the kernel's credentials of a peer decide.
    ASSERT_EQ(chmod(sock.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock.path().c_str(), 0666), 0);

    const std::string path = sock.path();
    pid_t clients[kClients];
    for (pid_t &c : clients) {
        c = wct::fork_as(65534, [&path] { return refused_in_a_loop(path.c_str(), kTries); });
        ASSERT_GT(c, 0);
    }
    {  // the operator, meanwhile
        wct::ShellClient op;
        ASSERT_TRUE(op.connect_unix(path));
        ASSERT_TRUE(op.machine());
        EXPECT_EQ(op.cmd("log level 1").out, "level of every module set to 1\n");
    }
    for (pid_t c : clients) {
        int st = 0;
        ASSERT_EQ(waitpid(c, &st, 0), c);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client status " << st;
    }
    shell.write("go\n");
    ASSERT_EQ(shell.wait_exit(20000), 0);
    const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();

    // The default limit: 10 lines per call site per 5 s. Each interval
    // starts with a line, so no more than this many can have begun.
    const long most = 10 * (ms / 5000 + 1);
    const std::regex refused(R"(WC\[0\] L0: shell: session \d+ refused: peer uid 65534 is neither root nor 0$)");
    const std::regex note(R"(WC\[0\] L0: dbg: (\d+) similar lines suppressed, the last: shell: session \d+ )"
                          R"(refused: peer uid 65534 is neither root nor 0$)");
    for (const std::string &sink : {file, err}) {
        SCOPED_TRACE(sink);
        long shown = 0, held = 0, notes = 0, operators = 0, others = 0;
        for (const std::string &l : lines_of(sink)) {
            std::smatch m;
            if (std::regex_search(l, refused)) {
                ++shown;
            } else if (std::regex_search(l, m, note)) {
                ++notes;
                held += std::stol(m[1]);
            } else if (l.find(" L1: dbg: level of every module set to 1 by the operator") != std::string::npos) {
                ++operators;
            } else {
                ++others;
            }
        }
        EXPECT_LE(shown, most) << ms << " ms";
        EXPECT_GE(notes, 1);
        EXPECT_EQ(shown + held, kClients * kTries);  // every refusal shown or counted
        EXPECT_EQ(operators, 1);
        EXPECT_LE(others, 10);  // the shell's start, the operator's session
    }
}

}  // namespace
