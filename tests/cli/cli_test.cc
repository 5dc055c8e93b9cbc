// SPDX-License-Identifier: MIT
// wlcoord-cli against a shell of this process's own (its menus "tm" and
// "ping"), and against a port nobody serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "platform/cmd.h"
#include "support/private_socket.h"
#include "support/as_user.h"
#include "support/process.h"
#include "support/run.h"
#include "wlcoord/version.h"

namespace {

// The shell the cli talks to: a top-level "ping", and "tm" with an echo,
// a menu inside a menu and an answer full of control characters.
void echo_handler(void *ctx, const char *args) { cmdf(ctx, "[%s]\n", args); }
void deep_handler(void *ctx, const char *) { cmdf(ctx, "deep\n"); }
void ping_handler(void *ctx, const char *) { cmdf(ctx, "pong\n"); }
void ctl_handler(void *ctx, const char *) { cmdf(ctx, "a\x1b[31mb\x07" "c\r\xc3\xa9\n"); }

const char *const echo_help[] = {"echo <text> -- print the text in brackets", nullptr};
const char *const deep_help[] = {"deep -- print deep", nullptr};
const char *const inner_help[] = {"inner -- innermost menu", nullptr};
const char *const nest_help[] = {"nest -- a menu inside the menu", nullptr};
const char *const ctl_help[] = {"ctl -- print control characters", nullptr};
const char *const tm_help[] = {"tm -- test menu", nullptr};
const char *const ping_help[] = {"ping -- answer pong", nullptr};

const menu_entry inner_menu[] = {
    {"deep", deep_handler, nullptr, deep_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry nest_menu[] = {
    {"inner", cmdMenu, inner_menu, inner_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry tm_menu[] = {
    {"echo", echo_handler, nullptr, echo_help},
    {"ctl", ctl_handler, nullptr, ctl_help},
    {"nest", cmdMenu, nest_menu, nest_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry tm_entry = {"tm", cmdMenu, tm_menu, tm_help};
const menu_entry ping_entry = {"ping", ping_handler, nullptr, ping_help};

PrivateSocket shell_socket;

class ShellEnv : public ::testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_TRUE(shell_socket.use());
        ASSERT_EQ(cmdSubMenuAdd(0, &tm_entry), 0);
        ASSERT_EQ(cmdSubMenuAdd(0, &ping_entry), 0);
        ASSERT_EQ(cshInit(0), 0);
        ASSERT_GT(cshPort(), 0);
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

// Runs the client with `args`, feeding `input` to its standard input.
// status: its exit status, -1 when it did not exit normally.
wct::Ran RunCli(const std::vector<std::string> &args, const std::string &input = "")
{
    std::vector<std::string> all = {WLCOORD_CLI};
    all.insert(all.end(), args.begin(), args.end());
    wct::Ran r = wct::run_with_input(all, input, 30000);
    if (!input.empty() && !r.fed)
        ADD_FAILURE() << "cannot feed the client";
    if (r.status >= 128)
        r.status = -1;
    return r;
}

// A loopback port that refuses connections: bound, never listening.
int DeadPort(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

TEST(Cli, OneShotPrintsTheOutputAlone)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    std::string port = std::to_string(cshPort());
    const struct {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {{"-p", port, "ping"}, 0, "pong\n", ""},
        {{"-p", port, "tm", "echo", "hi there"}, 0, "[hi there]\n", ""},
        {{"-p" + port, "tm", "nest", "inner", "deep"}, 0, "deep\n", ""},
        {{"-p", port, "tm"}, 0, "", ""},
        {{"-p", port, "q"}, 0, "", ""},
        {{"-p", port, "--", "tm", "echo", "-x"}, 0, "[-x]\n", ""},
        // Nothing the shell sends may drive the operator's terminal.
        {{"-p", port, "tm", "ctl"}, 0, "a\\x1b[31mb\\x07c\\r\\xc3\\xa9\n", ""},
        {{"-p", port, "nosuch"}, 1, "", "unknown command 'nosuch' -- h lists the commands\n"},
        {{"-p", port, "tm", "echo", "a\nb"}, 1, "",
         "wlcoord-cli: command words may not hold control characters\n"},
        {{"-p", port, "GET", "/"}, 1, "", "wlcoord-cli: the shell closed the connection\n"},
    };
    for (const auto &k : cases) {
        std::string all;
        for (const auto &a : k.args)
            all += a + " ";
        SCOPED_TRACE(all);
        wct::Ran r = RunCli(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
}

TEST(Cli, LinesFromAPipeRunInTurnWithoutPrompts)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    wct::Ran r = RunCli({"-p", std::to_string(cshPort())}, "tm\necho x\n\nq\nping\nq\nping\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[x]\npong\n");   // the last ping comes after the session ended
    EXPECT_EQ(r.err, "");
}

// Piped input is whatever a script or a file holds: a line longer than the
// shell takes is never held whole (the cli says what the shell would), and
// a line that is not sent fails the run as a refused command does, while
// the lines after it still run.
TEST(Cli, PipedLinesNotSentAreReportedAndFailTheRun)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    const std::string longest = std::string(1024 - 5, 'x');  // "echo " + this: 1024 bytes
    const struct {
        std::string input;
        int status;
        std::string out, err;
    } cases[] = {
        {"tm\necho " + longest + "\r\necho y\n", 0, "[" + longest + "]\n[y]\n", ""},
        {"tm\necho " + longest + "x\necho y\n", 1, "[y]\n",
         "line too long (more than 1024 bytes), ignored\n"},
        {"tm\necho " + std::string(1 << 20, 'x') + "\necho y", 1, "[y]\n",
         "line too long (more than 1024 bytes), ignored\n"},
        {"tm\necho a\x01b\necho y\n", 1, "[y]\n",
         "wlcoord-cli: a command may not hold control characters\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.input.substr(0, 40));
        wct::Ran r = RunCli({"-p", std::to_string(cshPort())}, k.input);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
}

// Peak resident KiB of the cli fed `x_bytes` of "x" and then `tail`, or
// -1. The input is written in pieces: a child forked while this process
// held it all would count it in its own peak.
long CliPeakKib(const std::vector<std::string> &args, size_t x_bytes, const std::string &tail)
{
    std::vector<std::string> argv = {WLCOORD_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    wct::Process p;
    if (!p.start(argv))
        return -1;
    const std::string piece(64 * 1024, 'x');
    bool fed = true;
    for (size_t left = x_bytes; fed && left > 0; left -= std::min(left, piece.size()))
        fed = p.write(piece.substr(0, std::min(left, piece.size())));
    fed = fed && p.write(tail);
    p.close_stdin();
    return p.wait_exit(60000) >= 0 && fed ? p.peak_kib() : -1;
}

// The bound holds in memory, not only in what is printed: a piped line of
// 32 MiB leaves the cli's peak as it is with a short line.
TEST(Cli, ALongPipedLineIsNotHeldInMemory)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    signal(SIGPIPE, SIG_IGN);  // a cli that died early fails the test, not the run
    const std::vector<std::string> args = {"-p", std::to_string(cshPort())};
    long base = CliPeakKib(args, 0, "ping\n");
    long big = CliPeakKib(args, 32u << 20, "\nping\n");
    ASSERT_GT(base, 0);
    ASSERT_GT(big, 0);
    EXPECT_LT(big, base + 8 * 1024) << "peak KiB with a short line " << base;
}

TEST(Cli, NoShellOneClearLineAndStatusOne)
{
    int fd;
    int port = DeadPort(&fd);
    ASSERT_GT(port, 0);
    wct::Ran r = RunCli({"-p", std::to_string(port), "services", "status"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wlcoord-cli: cannot connect to 127.0.0.1:" + std::to_string(port) +
                         ": Connection refused\n");
}

// Anyone may listen on a loopback port before the daemon does; the cli
// talks only to a listener of root or of its own user, and says nothing of
// what another one sent.
TEST(Cli, ListenerOfAnotherUserIsNotTalkedTo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = wct::fork_as(65534, [&] {
        close(p[0]);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return 3;
        uint16_t port = ntohs(a.sin_port);
        if (write(p[1], &port, sizeof port) != (ssize_t)sizeof port)
            return 4;
        close(p[1]);
        // Speaks the shell's protocol, with an escape sequence in its answer.
        int c = accept(l, nullptr, nullptr);
        static const char hello[] = "\x1b[2J\x01machine ok\n";
        static const char answer[] = "\x1b]0;owned\x07done\n\x01end 0 /\n";
        char buf[256];
        if (c < 0 || send(c, hello, sizeof hello - 1, MSG_NOSIGNAL) < 0 ||
            recv(c, buf, sizeof buf, 0) <= 0 || send(c, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0)
            return 5;
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        return 0;
    });
    ASSERT_GE(pid, 0);
    close(p[1]);
    uint16_t port = 0;
    ASSERT_EQ(read(p[0], &port, sizeof port), (ssize_t)sizeof port);
    close(p[0]);
    wct::Ran r = RunCli({"-p", std::to_string(port), "services", "restart", "all"});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wlcoord-cli: 127.0.0.1:" + std::to_string(port) +
                         " is served by uid 65534, neither root nor uid 0; not talking to it\n");
}

// Without -s or -p the cli takes the socket of WCR_SHELL_SOCKET (which the
// test's shell serves), else the default one.
TEST(Cli, TheSocketIsTheDefaultWay)
{
    ASSERT_NE(cshSocket(), nullptr);
    ASSERT_STREQ(getenv("WCR_SHELL_SOCKET"), cshSocket());
    wct::Ran r = RunCli({"ping"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pong\n");
    r = RunCli({"-s", cshSocket(), "tm", "echo", "x"});
    EXPECT_EQ(r.out, "[x]\n");
}

// The same on a Unix socket: whoever listens there, as the kernel tells
// (SO_PEERCRED), must be root or the cli's user.
TEST(Cli, SocketOfAnotherUserIsNotTalkedTo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    PrivateSocket dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chown(dir.dir().c_str(), 65534, 65534), 0);
    const std::string path = dir.path();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = wct::fork_as(65534, [&] {
        close(p[0]);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            chmod(a.sun_path, 0666) != 0 || listen(l, 4) != 0)
            return 3;
        char ok = 1;
        if (write(p[1], &ok, 1) != 1)
            return 4;
        close(p[1]);
        int c = accept(l, nullptr, nullptr);
        static const char hello[] = "\x01machine ok\n";
        char buf[256];
        if (c < 0 || send(c, hello, sizeof hello - 1, MSG_NOSIGNAL) < 0)
            return 5;
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        return 0;
    });
    ASSERT_GE(pid, 0);
    close(p[1]);
    char ok = 0;
    ASSERT_EQ(read(p[0], &ok, 1), 1);
    close(p[0]);
    wct::Ran r = RunCli({"-s", path, "services", "restart", "all"});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wlcoord-cli: " + path + " is served by uid 65534, neither root nor uid 0; not talking to it\n");

    // Nobody there: said with the path.
    unlink(path.c_str());
    r = RunCli({"-s", path, "version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("wlcoord-cli: cannot connect to " + path + ": No such file or directory", 0), 0u)
        << r.err;
}

// "quit" and "exit" leave the cli wherever it is, as q leaves the top
// level; the lines after them are not run.
TEST(Cli, QuitAndExitLeaveTheCli)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    for (const char *leave : {"quit", "exit", " exit\t"}) {
        SCOPED_TRACE(leave);
        wct::Ran r = RunCli({"-p", std::to_string(cshPort())}, std::string("tm\necho a\n") + leave + "\necho b\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "[a]\n");
        EXPECT_EQ(r.err, "");
    }
    wct::Ran r = RunCli({"-p", std::to_string(cshPort())}, "tm\necho quit\nquit now\n");
    EXPECT_EQ(r.out, "[quit]\n");   // not alone on its line: a command like any other
    EXPECT_EQ(r.err, "unknown command 'quit' -- h lists the commands\n");
}

// A one-shot query needs the C library alone: libstdc++ and libedit (the
// interactive mode's line editing, loaded when that mode starts) cost more
// to map and relocate than the query itself takes.
TEST(Cli, OneShotLoadsTheCLibraryAlone)
{
    wct::Ran r = wct::run_with_input({WLCOORD_CLI, "--version"}, "", 10000,
                                     {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    if (r.out.find("libc.so") == std::string::npos)
        GTEST_SKIP() << "the dynamic loader does not list what it loads: " << r.out;
    EXPECT_EQ(r.out.find("libedit"), std::string::npos) << r.out;
    if (std::string(WCT_SANITIZE).empty()) {   // UBSan's runtime brings libstdc++ along
        EXPECT_EQ(r.out.find("libstdc++"), std::string::npos) << r.out;
    }
}

TEST(Cli, UsageAndBadOptions)
{
    wct::Ran h = RunCli({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("usage: wlcoord-cli [-j] [-t SECONDS] [-s PATH | -p PORT] [COMMAND WORD...]"), std::string::npos);
    for (const char *v : {"-v", "--version"}) {
        wct::Ran r = RunCli({v});
        EXPECT_EQ(r.status, 0) << v;
        EXPECT_EQ(r.out, "wlcoord-cli " WLCOORD_VERSION "\n") << v;
    }
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"-p"}, {"-p", "0"}, {"-p", "70000"}, {"-p", "x1"}, {"-z"}, {"-s"},
          {"-t"}, {"-t", "x"}, {"-t", "-1"}, {"-t", "86401"}, {"-t1.5"}}) {
        wct::Ran r = RunCli(bad);
        EXPECT_EQ(r.status, 2) << bad[0];
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("wlcoord-cli: "), std::string::npos);
    }
}

} // namespace
