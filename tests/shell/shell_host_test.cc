// SPDX-License-Identifier: MIT
// The shell in a process of its own (shell_host): peers that are gone
// before the shell looks at them, refused peers that keep streaming, a
// shortage of descriptors and a port someone else holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/private_socket.h"
#include "support/as_user.h"
#include "support/clock.h"
#include "support/process.h"
#include "support/shell_client.h"

using wct::ShellClient;
using wct::ShellReply;

namespace {

constexpr int kWaitMs = 10000;

// One shell_host process; its stderr (the shell's log) is read line by line.
class Host {
  public:
    // The host serves `socket` (its own private one when empty) beside the
    // port; extra_env entries are added to its environment.
    bool Start(int port, const std::string &socket = "", wct::Env extra_env = {})
    {
        socket_ = socket.empty() ? own_.path() : socket;
        wct::Process::Options o;
        o.env = {{"WCR_SHELL_SOCKET", socket_}};
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        o.stderr_pipe = true;
        if (!proc_.start({SHELL_HOST, std::to_string(port)}, o))
            return false;
        proc_.close_stdin();
        size_t end = proc_.wait_text("\n", kWaitMs);
        return end != std::string::npos &&
               sscanf(proc_.output().c_str(), "started %d %d", &init_, &port_) == 2;
    }

    // Waits for a log line holding `what` after the lines of the last
    // wait; the lines up to it are in Log().
    bool WaitLine(const std::string &what, int wait_ms = kWaitMs)
    {
        long long end = wct::now_ms() + wait_ms;
        for (;;) {
            long long left = end - wct::now_ms();
            size_t nl = proc_.wait_error_text("\n", left > 0 ? (int)left : 0, seen_);
            if (nl == std::string::npos)
                return false;
            std::string line = proc_.error().substr(seen_, nl - seen_);
            seen_ = nl;
            if (line.find(what) != std::string::npos)
                return true;
        }
    }

    void Stop()
    {
        proc_.kill(SIGKILL);
        proc_.wait_exit(kWaitMs);
    }

    pid_t pid() const { return proc_.pid(); }
    int port() const { return port_; }
    const std::string &socket() const { return socket_; }
    int init() const { return init_; }
    std::string Log() { return proc_.error().substr(0, seen_); }

  private:
    wct::Process proc_;
    int init_ = -2, port_ = 0;
    size_t seen_ = 0;   // the end of the last line a wait looked at
    PrivateSocket own_;
    std::string socket_;
};

int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Served(int port)
{
    ShellClient c;
    if (!c.connect(port) || !c.machine())
        return false;
    return c.cmd("run").out == "ran\n";
}

} // namespace

// A client that sends a command and closes at once is, by the time the shell
// asks who it was, a socket nobody holds, which the kernel reports as uid 0.
// The host is stopped across the client's send-and-close so that the shell
// always asks afterwards.
TEST(ShellHost, PeerGoneBeforeTheCheckIsRefusedAndNothingRuns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Host h;
    ASSERT_TRUE(h.Start(0));
    ASSERT_GT(h.port(), 0);
    ASSERT_TRUE(Served(h.port()));   // a live root peer is served
    ASSERT_TRUE(h.WaitLine("host: ran"));

    for (uid_t uid : {65534u, 0u}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        size_t from = h.Log().size();
        ASSERT_EQ(kill(h.pid(), SIGSTOP), 0);
        int st;
        ASSERT_EQ(waitpid(h.pid(), &st, WUNTRACED), h.pid());
        ASSERT_TRUE(WIFSTOPPED(st));
        int port = h.port();
        int rc = wct::run_as(uid, [port]() {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0)
                return 1;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                return 2;
            static const char line[] = "run\n";
            if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) != (ssize_t)sizeof line - 1)
                return 3;
            close(fd);
            return 0;
        });
        ASSERT_EQ(kill(h.pid(), SIGCONT), 0);
        ASSERT_EQ(rc, 0);
        // Either the refusal or the command comes; only the refusal may.
        ASSERT_TRUE(h.WaitLine("refused")) << h.Log();
        EXPECT_NE(h.Log().find("no longer held", from), std::string::npos) << h.Log();
        EXPECT_EQ(h.Log().find("host: ran", from), std::string::npos) << h.Log();
    }
    ASSERT_TRUE(Served(h.port()));   // and live ones still are
    ASSERT_TRUE(h.WaitLine("host: ran"));
}

// A refused peer is not read without bound. What it had sent before the
// refusal is read only up to a bound; beyond it the connection is reset
// instead of drained. One peer has 48 KiB waiting (sent while the host was
// stopped), one keeps streaming.
TEST(ShellHost, RefusedPeerIsReadOnlyUpToABound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Host h;
    ASSERT_TRUE(h.Start(0));
    int port = h.port();

    ASSERT_EQ(kill(h.pid(), SIGSTOP), 0);
    int st;
    ASSERT_EQ(waitpid(h.pid(), &st, WUNTRACED), h.pid());
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    // Exit 0: reset after the refusal; 1: an orderly end (all was read).
    pid_t waiting = wct::fork_as(65534, [&] {
        int fd = ConnectTo(port);
        static char queued[48 * 1024];   // fits the receive window of a fresh connection
        if (fd < 0 || send(fd, queued, sizeof queued, MSG_NOSIGNAL) != (ssize_t)sizeof queued)
            return 2;
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            return 3;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        // The shell's end of writing comes first, the reset (if any) after
        // it: the socket is then closed (POLLHUP) with an error.
        pollfd p{fd, 0, 0};   // only the end: POLLHUP, POLLERR
        int err = n < 0 ? errno : 0;
        socklen_t len = sizeof err;
        if (n == 0 && poll(&p, 1, 10000) == 1 && (p.revents & (POLLHUP | POLLERR)))
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == ECONNRESET || err == EPIPE ? 0 : 1;
    });
    ASSERT_GE(waiting, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(kill(h.pid(), SIGCONT), 0);
    ASSERT_EQ(write(go[1], &c, 1), 1);
    ASSERT_EQ(waitpid(waiting, &st, 0), waiting);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the refused connection was drained whole";
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);

    // Exit 0: the shell ended the connection before 256 MiB were sent.
    int rc = wct::run_as(65534, [port]() {
        int fd = ConnectTo(port);
        if (fd < 0)
            return 2;
        static char chunk[65536];
        for (long long sent = 0; sent < (256ll << 20);) {
            ssize_t n = send(fd, chunk, sizeof chunk, MSG_NOSIGNAL);
            if (n < 0)
                return 0;
            sent += n;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(h.WaitLine("refused: peer uid 65534")) << h.Log();
    EXPECT_TRUE(Served(port));
}

// With no descriptor to spare the shell cannot even take a connection off
// the queue; once descriptors are free again it serves as before.
TEST(ShellHost, DescriptorShortageIsRiddenOut)
{
    Host h;
    ASSERT_TRUE(h.Start(0));
    rlimit old;
    ASSERT_EQ(prlimit(h.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    // Only descriptor 0 (standard input, held) fits the limit; poll(2) of one
    // descriptor still works, which a limit of 0 would forbid.
    rlimit none = {1, old.rlim_max};
    ASSERT_EQ(prlimit(h.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    ShellClient early;
    ASSERT_TRUE(early.connect(h.port()));
    bool seen = h.WaitLine("shell: accept: Too many open files");
    ASSERT_EQ(prlimit(h.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    ASSERT_TRUE(seen) << h.Log();
    // The connection that came as descriptors ran out was taken by the
    // accept already waiting (and refused, as the shell could not check its
    // peer), or shed with a word by the spare descriptor, or it waited and
    // is served. Either way it got an answer.
    if (early.take_until("wlcoord> ", nullptr)) {   // banner and prompt: served
        ASSERT_TRUE(early.machine());
        EXPECT_EQ(early.cmd("run").out, "ran\n");
    } else {
        EXPECT_TRUE(early.pending() == "busy: the daemon is out of file descriptors\n" ||
                    early.pending().rfind("refused: cannot tell who is connecting", 0) == 0)
            << early.pending();
    }
    // One connection coming as the shortage ends may still be shed; after
    // it the shell serves as before.
    bool served = false;
    for (int i = 0; i < 3 && !served; i++)
        served = Served(h.port());
    EXPECT_TRUE(served) << h.Log();
}

// Someone else holds the port: the shell says so and takes the port as soon
// as it is free.
TEST(ShellHost, TakenPortIsTakenOnceFree)
{
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);   // not the host's
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int port = ntohs(a.sin_port);

    Host h;
    ASSERT_TRUE(h.Start(port));
    EXPECT_EQ(h.init(), 0);
    EXPECT_EQ(h.port(), 0);
    std::string taken = "shell: cannot serve 127.0.0.1:" + std::to_string(port) +
                        ": Address already in use";
    ASSERT_TRUE(h.WaitLine(taken)) << h.Log();
    EXPECT_NE(h.Log().find(" L0: " + taken), std::string::npos) << h.Log();
    close(other);
    ASSERT_TRUE(h.WaitLine("shell: serving 127.0.0.1:" + std::to_string(port))) << h.Log();
    EXPECT_TRUE(Served(port));
}

namespace {

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs "run" over the Unix socket at `path`; true when it ran.
bool ServedAt(const std::string &path)
{
    ShellClient c;
    if (!c.connect_unix(path) || !c.machine())
        return false;
    return c.cmd("run").out == "ran\n";
}

} // namespace

TEST(ShellHost, UnixSocketIsPrivateAndBelongsToOneLiveInstance)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Host a;
    ASSERT_TRUE(a.Start(0));
    ASSERT_TRUE(a.WaitLine("shell: serving " + a.socket()));
    const std::string dir = a.socket().substr(0, a.socket().rfind('/'));
    EXPECT_TRUE(S_ISSOCK(ModeOf(a.socket())));
    EXPECT_EQ(ModeOf(a.socket()) & 0777, 0600u);
    EXPECT_EQ(ModeOf(dir) & 0777, 0700u);
    ASSERT_TRUE(ServedAt(a.socket()));
    ASSERT_TRUE(a.WaitLine("host: ran"));
    ASSERT_TRUE(Served(a.port()));   // TCP as before
    ASSERT_TRUE(a.WaitLine("host: ran"));

    // Opened up on purpose, the socket still serves no other user: the
    // kernel's credentials of the peer decide.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(a.socket().c_str(), 0666), 0);
    std::string path = a.socket();
    int rc = wct::run_as(65534, [&path] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        memcpy(u.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0)
            return 2;
        static const char want[] = "refused: uid 65534 may not use this shell";
        char buf[256];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf - 1 && (n = read(fd, buf + got, sizeof buf - 1 - got)) > 0)
            got += (size_t)n;
        buf[got] = '\0';
        return strncmp(buf, want, sizeof want - 1) == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(a.WaitLine("peer uid 65534 is neither root nor 0"));
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

    // A second instance on the same path leaves it to the live one, says
    // so naming it, and serves its port all the same.
    Host b;
    ASSERT_TRUE(b.Start(0, a.socket()));
    EXPECT_EQ(b.init(), 0);
    ASSERT_TRUE(b.WaitLine("L0: shell: " + a.socket() + " is held by another live daemon"));
    ASSERT_TRUE(Served(b.port()));
    ASSERT_TRUE(b.WaitLine("host: ran"));
    ASSERT_TRUE(ServedAt(a.socket()));
    ASSERT_TRUE(a.WaitLine("host: ran"));   // still the first one's

    // Once the holder is dead its socket file is stale: replaced.
    a.Stop();
    ASSERT_TRUE(S_ISSOCK(ModeOf(path)));
    Host c;
    ASSERT_TRUE(c.Start(0, path));
    ASSERT_TRUE(c.WaitLine("was left by a daemon that is gone; replacing it"));
    ASSERT_TRUE(c.WaitLine("shell: serving " + path));
    ASSERT_TRUE(ServedAt(path));
    ASSERT_TRUE(c.WaitLine("host: ran"));

    // Without TCP: the socket alone.
    c.Stop();
    Host d;
    ASSERT_TRUE(d.Start(0, "", {{"WCR_SHELL_TCP", "0"}}));
    EXPECT_EQ(d.init(), 0);
    EXPECT_EQ(d.port(), 0);
    ASSERT_TRUE(d.WaitLine("shell: serving " + d.socket()));
    ASSERT_TRUE(ServedAt(d.socket()));

    // A folder anyone may write to could hold anyone's socket: refused.
    Host e;
    ASSERT_TRUE(e.Start(0, "/tmp/wcshell_open.sock"));
    ASSERT_TRUE(e.WaitLine("L0: shell: cannot serve /tmp/wcshell_open.sock: the folder /tmp may be "
                           "written by others"));
    ASSERT_TRUE(Served(e.port()));
    EXPECT_NE(access("/tmp/wcshell_open.sock", F_OK), 0);
}

// Whoever may write to a folder above the socket's may move the folders
// below it away and put folders of their own in their place: every folder
// on the way is checked as the socket's own is, except that a sticky one
// (such as /tmp) is sound while the entry below it is root's or ours. The
// way through a symbolic link is checked as well as the link's own place.
TEST(ShellHost, EveryFolderAboveTheSocketIsChecked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    wct::TempDir top("wcshell_tree_");
    ASSERT_TRUE(top.ok());
    const std::string t = top.path();
    auto folder = [](const std::string &p, mode_t mode, uid_t uid) {
        return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), mode) == 0 &&
               chown(p.c_str(), uid, uid) == 0;
    };
    ASSERT_TRUE(folder(t + "/open", 0777, 0) && folder(t + "/open/deep", 0755, 0) &&
                folder(t + "/theirs", 0755, 65534) && folder(t + "/sticky", 01777, 0) &&
                folder(t + "/safe", 0700, 0) && folder(t + "/safe/sub", 0700, 0));
    ASSERT_EQ(symlink((t + "/safe").c_str(), (t + "/sticky/link").c_str()), 0);
    ASSERT_EQ(lchown((t + "/sticky/link").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((t + "/open/deep").c_str(), (t + "/tolink").c_str()), 0);
    ASSERT_EQ(chdir(t.c_str()), 0);   // for the relative path
    const struct {
        std::string socket;
        std::string refusal;   // empty: served
    } cases[] = {
        {t + "/open/sub/s.sock", "the folder " + t + "/open above it may be written by others (uid 0, mode 777)"},
        {t + "/theirs/sub/s.sock", "the folder " + t + "/theirs above it may be written by others (uid 65534, mode 755)"},
        {t + "/sticky/sub/s.sock", ""},
        {t + "/sticky/link/sub/s.sock",
         t + "/sticky/link in the sticky folder " + t + "/sticky belongs to uid 65534, who may replace it"},
        {t + "/tolink/sub/s.sock", "the folder " + t + "/open above it may be written by others (uid 0, mode 777)"},
        {"open/sub/s.sock", "not an absolute path"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.socket);
        Host h;
        ASSERT_TRUE(h.Start(0, k.socket));
        if (k.refusal.empty()) {
            ASSERT_TRUE(h.WaitLine("shell: serving " + k.socket)) << h.Log();
            EXPECT_TRUE(ServedAt(k.socket));
        } else {
            EXPECT_TRUE(h.WaitLine("L0: shell: cannot serve " + k.socket + ": " + k.refusal)) << h.Log();
            EXPECT_TRUE(Served(h.port()));   // the port all the same
            EXPECT_NE(access(k.socket.c_str(), F_OK), 0);
        }
    }
    ASSERT_EQ(chdir("/"), 0);
}

// Sessions of both listeners count against the one limit of 16.
TEST(ShellHost, BothListenersShareTheSessionLimit)
{
    Host h;
    ASSERT_TRUE(h.Start(0));
    ASSERT_TRUE(h.WaitLine("shell: serving " + h.socket()));
    std::vector<std::unique_ptr<ShellClient>> held;
    for (int i = 0; i < 16; i++) {
        held.push_back(std::make_unique<ShellClient>());
        bool unix_one = i % 2 == 0;
        ASSERT_TRUE(unix_one ? held.back()->connect_unix(h.socket()) : held.back()->connect(h.port()));
        ASSERT_TRUE(held.back()->machine()) << i;   // served: its place is taken
    }
    const std::string busy = "busy: the shell already serves 16 sessions, try again later\n";
    for (bool unix_one : {true, false}) {
        ShellClient c;
        ASSERT_TRUE(unix_one ? c.connect_unix(h.socket()) : c.connect(h.port()));
        std::string all;
        ASSERT_TRUE(c.take_to_close(&all));
        EXPECT_EQ(all, busy) << (unix_one ? "socket" : "TCP");
    }
    held.back()->close();   // a place is free again, for either
    ASSERT_TRUE(ServedAt(h.socket()));
}
