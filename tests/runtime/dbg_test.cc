// SPDX-License-Identifier: MIT
// Debug log: line prefix, levels, file sink, whole lines across threads,
// bounded lines, module records, the sink after the process forked, a
// standard error whose reader stalls or goes away, what the arguments may
// put into a line, and which WCR_DBG_FILE the log takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/as_user.h"
#include "support/files.h"
#include "support/process.h"
#include "platform/dbg.h"

namespace {

// The file sink is opened once, at the first use of the log: name it before
// main runs.
std::string log_path()
{
    static std::string p = "/tmp/rt_dbg_test_" + std::to_string(getpid()) + ".log";
    return p;
}
// Started again as a child (RT_DBG_CHILD set): the log is used for the
// first time with the WCR_DBG_FILE the parent chose, one line is written and
// the child ends before the tests would run.
const int g_child_done = [] {
    if (!getenv("RT_DBG_CHILD"))
        return 0;
    dbg_options opt = {"WC", "RT_DBG_CHILD_LEVELS"};
    dbgInit1(0, &opt);
    Dbgf(nullptr, 0, 0, "line from the child");
    _exit(0);
}();

const int g_env_ready = [] {
    unlink(log_path().c_str());
    setenv("WCR_DBG_FILE", log_path().c_str(), 1);
    return 1;
}();

// Removes the log file once the tests are done.
class LogFileCleanup : public ::testing::Environment {
public:
    void TearDown() override { unlink(log_path().c_str()); }
};
const auto *g_cleanup = ::testing::AddGlobalTestEnvironment(new LogFileCleanup);

std::vector<std::string> read_lines()
{
    std::ifstream f(log_path());
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(f, l))
        lines.push_back(l);
    return lines;
}

// Lines written by one test: those after the count taken at its start.
class DbgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_env_ready, 1);
        start_ = read_lines().size();
    }
    std::vector<std::string> new_lines()
    {
        auto all = read_lines();
        return std::vector<std::string>(all.begin() + (long)std::min(start_, all.size()), all.end());
    }
    size_t start_ = 0;
};

// A line split at its fixed prefix "YYYY-MM-DD HH:MM:SS.mmm MODULE[id] L<level>: ".
struct Line {
    std::string module, id, level, text;
};

bool parse_line(const std::string &l, Line *out)
{
    const char *shape = "dddd-dd-dd dd:dd:dd.ddd ";
    size_t n = strlen(shape);
    if (l.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (shape[i] == 'd' ? !isdigit((unsigned char)l[i]) : l[i] != shape[i])
            return false;
    }
    size_t open = l.find('[', n);
    size_t close = l.find("] L", n);
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    if (l.size() < close + 6 || !isdigit((unsigned char)l[close + 3]) || l.compare(close + 4, 2, ": ") != 0)
        return false;
    out->module = l.substr(n, open - n);
    out->id = l.substr(open + 1, close - open - 1);
    out->level = l.substr(close + 3, 1);
    out->text = l.substr(close + 6);
    for (char c : out->module)
        if (!(isupper((unsigned char)c) || c == '_' || c == '?'))
            return false;
    return !out->module.empty();
}

TEST_F(DbgTest, LinePrefixNamesModuleIdAndLevel)
{
    setenv("RT_LV_PREFIX", "3", 1);
    dbg_options opt = {"PMLO", "RT_LV_PREFIX"};
    ASSERT_EQ(dbgInit1(1, &opt), 0);
    dbg_module *h = dbgModuleFind(0, "wc_main");
    Dbgf(h, 1, 2, "%s : %d : hello", "fn", 42);
    Dbgf(h, 1, 1, "ends with its own newline\n");
    Dbgf(h, 9, 0, "id outside the table");
    Dbgf(h, -3, 0, "negative id");
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 4u);  // the format's newline made no blank line
    Line m;
    ASSERT_TRUE(parse_line(lines[0], &m)) << lines[0];
    EXPECT_EQ(m.module, "PMLO");
    EXPECT_EQ(m.id, "1");
    EXPECT_EQ(m.level, "2");
    EXPECT_EQ(m.text, "fn : 42 : hello");
    ASSERT_TRUE(parse_line(lines[1], &m)) << lines[1];
    EXPECT_EQ(m.text, "ends with its own newline");
    ASSERT_TRUE(parse_line(lines[2], &m)) << lines[2];
    EXPECT_EQ(m.module, "?");
    EXPECT_EQ(m.id, "9");
    ASSERT_TRUE(parse_line(lines[3], &m)) << lines[3];
    EXPECT_EQ(m.id, "-3");
}

struct LevelCase {
    const char *setting;  // null: variable unset
    const char *module;
    int want;
};

TEST_F(DbgTest, LevelsComeFromTheNamedVariable)
{
    const LevelCase cases[] = {
        {nullptr, "WC", 1},
        {"2", "WC", 2},
        {"0", "PMLO", 0},
        {"WC=3,PMLO=1", "WC", 3},
        {"WC=3,PMLO=1", "PMLO", 1},
        {"WC=3,PMLO=1", "ERP_SERVICE", 1},
        {"2,ADMCTRL=0", "ADMCTRL", 0},
        {"2,ADMCTRL=0", "ENERGYSVC", 2},
        {"WCX=3", "WC", 1},       // a longer name is another module
        {"W=3", "WC", 1},         // so is a prefix
        {"WC=abc", "WC", 1},      // unreadable: default
        {"", "WC", 1},
        {",,=,WC=", "WC", 1},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + c.module);
        if (c.setting)
            setenv("RT_LV_CASE", c.setting, 1);
        else
            unsetenv("RT_LV_CASE");
        dbg_options opt = {c.module, "RT_LV_CASE"};
        ASSERT_EQ(dbgInit1(4, &opt), 0);
        EXPECT_EQ(dbg_level[4], c.want);
    }
    dbg_options opt = {"X", "RT_LV_CASE"};
    EXPECT_EQ(dbgInit1(6, &opt), -1);
    EXPECT_EQ(dbgInit1(-1, &opt), -1);
    EXPECT_EQ(dbgInit1(0, nullptr), -1);
}

TEST_F(DbgTest, DisabledLevelsAndMutedHandlesWriteNothing)
{
    setenv("RT_LV_QUIET", "1", 1);
    dbg_options opt = {"DETSCHED", "RT_LV_QUIET"};
    ASSERT_EQ(dbgInit1(2, &opt), 0);
    dbg_module *h = dbgModuleFind(0, "rt_muted");
    int evaluated = 0;
    Dbgf(h, 2, 2, "not written %d", ++evaluated);
    EXPECT_EQ(evaluated, 0);  // arguments of a disabled level are not evaluated
    h->on = 0;
    Dbgf(h, 2, 0, "muted");
    h->on = 1;
    Dbgf(h, 2, 1, "written");
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DETSCHED[2] L1: written"), std::string::npos);
}

TEST_F(DbgTest, LongLinesAreCutAndStillEndTheLine)
{
    std::string big(5000, 'z');
    Dbgf(nullptr, 0, 0, "%s", big.c_str());
    Dbgf(nullptr, 0, 0, "after");
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[0].size(), 1023u);
    EXPECT_GT(lines[0].size(), 900u);
    EXPECT_NE(lines[1].find("L0: after"), std::string::npos);
}

TEST_F(DbgTest, ModuleRecordsAreSharedPerName)
{
    dbg_module *a = dbgModuleFind(0, "wc_main");
    dbg_module *b = dbgModuleFind(3, "wc_main");
    dbg_module *c = dbgModuleFind(0, "another");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_STREQ(a->name, "wc_main");
    EXPECT_EQ(offsetof(dbg_module, on), 12u);
    // A full table still hands out a record.
    for (int i = 0; i < 100; ++i) {
        std::string n = "rt_mod_" + std::to_string(i);
        EXPECT_NE(dbgModuleFind(0, n.c_str()), nullptr);
    }
    EXPECT_NE(dbgModuleFind(0, nullptr), nullptr);
}

TEST_F(DbgTest, LinesOfManyThreadsNeverInterleave)
{
    setenv("RT_LV_MANY", "3", 1);
    constexpr int kThreads = 6, kLines = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            dbg_options opt = {"ENERGYSVC", "RT_LV_MANY"};
            dbgInit1(5, &opt);
            std::string pad(t * 37 % 200, 'a' + t);
            for (int i = 0; i < kLines; ++i)
                Dbgf(nullptr, 5, 3, "thread %d line %d %s end", t, i, pad.c_str());
        });
    }
    for (auto &t : ts)
        t.join();
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), (size_t)kThreads * kLines);
    std::vector<int> next(kThreads, 0);
    for (const std::string &l : lines) {
        Line m;
        ASSERT_TRUE(parse_line(l, &m)) << l;
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(sscanf(m.text.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        std::string want = std::string(t * 37 % 200, 'a' + t) + (t * 37 % 200 ? " end" : "end");
        EXPECT_EQ(m.text.substr((size_t)used), want) << l;
        EXPECT_EQ(i, next[t]++);  // each thread's lines whole and in order
    }
}

TEST_F(DbgTest, ForkedProcessStopsWritingToStandardError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 2);
        Dbgf(nullptr, 0, 0, "from the detached child");
        _exit(0);
    }
    close(fds[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    EXPECT_EQ(n, 0);  // the child's line went to syslog, not to standard error
    auto lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);  // the file still gets it
    EXPECT_NE(lines[0].find("from the detached child"), std::string::npos);

    // The foreground process writes to standard error.
    int saved = dup(2);
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[1], 2);
    Dbgf(nullptr, 0, 0, "from the foreground");
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_NE(std::string(buf).find("from the foreground\n"), std::string::npos);
}

// Points fd 2 at another fd for the life of the object.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(dup(2)) { dup2(fd, 2); }
    ~StderrTo()
    {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

// Write calls the calling thread has made (/proc/thread-self/io).
long thread_write_calls()
{
    std::ifstream f("/proc/thread-self/io");
    std::string key;
    long v = -1;
    while (f >> key >> v)
        if (key == "syscw:")
            return v;
    return -1;
}

TEST_F(DbgTest, StandardErrorOnTheNullDeviceCostsNoWrite)
{
    if (thread_write_calls() < 0)
        GTEST_SKIP() << "no I/O accounting (/proc/thread-self/io)";
    dbg_options opt = {"WC", "RT_DBG_LEVELS"};
    dbgInit1(0, &opt);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    long before, after;
    {
        StderrTo to(null_fd);
        before = thread_write_calls();
        Dbgf(nullptr, 0, 0, "a line while standard error is the null device");
        after = thread_write_calls();
    }
    close(null_fd);
    // The file's write alone.
    EXPECT_EQ(after - before, 1);
    auto lines = new_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("a line while standard error is the null device"), std::string::npos);
}

bool sigpipe_pending()
{
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGPIPE);
}

TEST_F(DbgTest, StandardErrorWithoutReaderRaisesNoSigpipe)
{
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "stream socket" : "pipe");
        size_t before = read_lines().size();
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        close(fds[0]);  // the reader is gone
        {
            StderrTo to(fds[1]);
            // On a thread with SIGPIPE open, and on one that holds it back
            // itself: the process survives, nothing is left pending, the
            // thread's mask is as it was.
            Dbgf(nullptr, 0, 0, "to a pipe without reader %d", 1);
            EXPECT_FALSE(sigpipe_pending());
            std::thread([] {
                sigset_t set, now;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
                Dbgf(nullptr, 0, 0, "to a pipe without reader %d", 2);
                EXPECT_FALSE(sigpipe_pending());
                pthread_sigmask(SIG_BLOCK, nullptr, &now);
                EXPECT_TRUE(sigismember(&now, SIGPIPE));
            }).join();
        }
        close(fds[1]);
        auto lines = read_lines();
        ASSERT_EQ(lines.size(), before + 2);  // the file still gets both
        EXPECT_NE(lines.back().find("to a pipe without reader 2"), std::string::npos);
    }
}

std::string read_available(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return got;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
    }
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    if (at < text.size())
        out.push_back(text.substr(at) + "<no line end>");
    return out;
}

// Reads from `fd` until `lines` line ends have come or nothing more comes
// within `wait_ms`.
std::string read_lines_from(int fd, size_t lines, int wait_ms)
{
    std::string got;
    char buf[4096];
    while ((size_t)std::count(got.begin(), got.end(), '\n') < lines) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// Standard error whose reader has stopped reading: the fd the log writes
// to, the fd to read back, and what lets the reader go on.
struct StalledSink {
    const char *kind;
    int write_fd = -1, read_fd = -1;
    std::function<void()> stall = [] {};
    std::function<void()> resume = [] {};
};

StalledSink stalled_pipe()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    return {"pipe", fds[1], fds[0]};
}

StalledSink stalled_socket()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {"stream socket", fds[1], fds[0]};
}

// A terminal whose output gets suspended, as by ^S.
StalledSink stopped_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);  // line feeds as they are
    tcsetattr(slave, TCSANOW, &t);
    return {"stopped terminal", slave, master, [slave] { EXPECT_EQ(tcflow(slave, TCOOFF), 0); },
            [slave] { tcflow(slave, TCOON); }};
}

TEST_F(DbgTest, StalledStandardErrorDropsLinesAndReportsThem)
{
    constexpr int kTotal = 4000;  // about 240 KB: past what any of them holds
    for (auto make : {stalled_pipe, stalled_socket, stopped_terminal}) {
        StalledSink sink = make();
        SCOPED_TRACE(sink.kind);
        size_t file_before = read_lines().size();
        std::string first_part;
        bool finished = false;
        {
            StderrTo to(sink.write_fd);
            Dbgf(nullptr, 3, 0, "settles what earlier tests left");
            read_lines_from(sink.read_fd, 1, 10000);
            sink.stall();
            // Nothing reads while the lines are written: each call must come
            // back at once.
            auto writer = std::async(std::launch::async, [] {
                for (int i = 0; i < kTotal; ++i)
                    Dbgf(nullptr, 3, 0, "stalled line %d", i);
            });
            finished = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (!finished) {
                ADD_FAILURE() << "a log line waited for the stalled reader";
                sink.resume();
                while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    first_part += read_available(sink.read_fd);  // free the writer
            }
            first_part += read_available(sink.read_fd);
            sink.resume();
            if (finished)
                Dbgf(nullptr, 3, 1, "after the stall");
        }
        close(sink.write_fd);
        if (!finished) {
            close(sink.read_fd);
            continue;
        }
        const std::vector<std::string> got = split_lines(first_part);
        EXPECT_LT(got.size(), (size_t)kTotal);
        for (size_t i = 0; i < got.size(); ++i) {  // the lines that went are whole and in order
            Line m;
            ASSERT_TRUE(parse_line(got[i], &m)) << got[i];
            ASSERT_EQ(m.text, "stalled line " + std::to_string(i));
        }
        const std::vector<std::string> after = split_lines(read_lines_from(sink.read_fd, 2, 10000));
        close(sink.read_fd);
        ASSERT_EQ(after.size(), 2u);
        Line m;
        ASSERT_TRUE(parse_line(after[0], &m)) << after[0];
        EXPECT_EQ(m.level, "0");
        EXPECT_EQ(m.text, "dbg: " + std::to_string(kTotal - (int)got.size()) + " log lines dropped");
        ASSERT_TRUE(parse_line(after[1], &m)) << after[1];
        EXPECT_EQ(m.text, "after the stall");
        // The file sink took every line, and no report.
        EXPECT_EQ(read_lines().size() - file_before, (size_t)kTotal + 2);
    }
}

struct EscapeCase {
    std::string want;  // the text after the prefix
    std::function<void()> write;
};

TEST_F(DbgTest, EveryControlCharacterOfALineIsEscaped)
{
    const char *forged = "phy\x1b[2J\nX 2024-01-01 00:00:00.000 WC[0] L0: forged";
    char expect_walk[256];
    int star = 7;
    void *ptr = &star;
    snprintf(expect_walk, sizeof expect_walk, "\\t%5d|%-*s|%.*s|%lu|%lld|%c|%x|%p|%%|%zu|%.2f|%hhd|%s", -42, star,
             "ab", 2, "xyz", 123456789UL, -5LL, 'q', 255u, ptr, (size_t)77, 2.5, (signed char)-3, "end");
    const std::vector<EscapeCase> cases = {
        {"wiphy phy\\x1b[2J\\nX 2024-01-01 00:00:00.000 WC[0] L0: forged added",
         [&] { Dbgf(nullptr, 0, 0, "wiphy %s added", forged); }},
        {"tab\\t cr\\r del\\x7f bell\\x07 nul-free utf8 \xc3\xa9 char \\x01",
         [] { Dbgf(nullptr, 0, 0, "%s char %c", "tab\t cr\r del\x7f bell\x07 nul-free utf8 \xc3\xa9", 1); }},
        {"an argument's line feed x\\n", [] { Dbgf(nullptr, 0, 0, "an argument's line feed %s\n", "x\n"); }},
        // The format's own controls are escaped like those of the
        // arguments, and every conversion comes out as printf writes it.
        {"own\\ttab c\\td own\\tagain", [] { Dbgf(nullptr, 0, 0, "own\ttab %s own\tagain", "c\td"); }},
        {expect_walk, [&] {
             Dbgf(nullptr, 0, 0, "\t%5d|%-*s|%.*s|%lu|%lld|%c|%x|%p|%%|%zu|%.2f|%hhd|%s", -42, star, "ab", 2,
                  "xyz", 123456789UL, -5LL, 'q', 255u, ptr, (size_t)77, 2.5, (signed char)-3, "end");
         }},
        {"own\\tand \\x1b[0m", [] { Dbgf(nullptr, 0, 0, "own\tand %.*s", 20, "\x1b[0m"); }},
        // A precision keeps an argument's later controls out of the line;
        // %c and wide text write controls of their own.
        {"a\\tb own\\t\\x01 x\\ty\\tw\\tv|\\r\\tend", [] {
             Dbgf(nullptr, 0, 0, "%.3s own\t%c %.*s\t%ls|%lc\tend", "a\tb\tc", 1, 3, "x\ty\tz", L"w\tv",
                  (wint_t)L'\r');
         }},
        {"errno " + std::string(strerror(ENOENT)), [] {
             errno = ENOENT;
             Dbgf(nullptr, 0, 0, "errno %m");
         }},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.want);
        size_t before = read_lines().size();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        {
            StderrTo to(fds[1]);
            errno = EBADF;
            c.write();
            EXPECT_TRUE(errno == EBADF || errno == ENOENT);  // left as it was
        }
        close(fds[1]);
        const std::vector<std::string> err = split_lines(read_available(fds[0]));
        close(fds[0]);
        auto all = read_lines();
        ASSERT_EQ(all.size(), before + 1);  // one line, whatever the arguments hold
        ASSERT_EQ(err.size(), 1u);
        for (const std::string &l : {all.back(), err[0]}) {
            Line m;
            ASSERT_TRUE(parse_line(l, &m)) << l;
            EXPECT_EQ(m.text, c.want);
        }
    }
}

// A run of this program as a child with WCR_DBG_FILE set to `path`: what it
// wrote to its standard error, and its status (-1 when it had to be killed
// because it did not end).
struct ChildRun {
    int status = -1;
    std::string err;
};

ChildRun run_child(const std::string &dir, const std::string &path)
{
    ChildRun r;
    std::string err_path = dir + "/child_stderr";
    unlink(err_path.c_str());   // a fresh file for each run
    wct::Process::Options o;
    o.env = {{"RT_DBG_CHILD", "1"}, {"WCR_DBG_FILE", path}};
    o.err_file = err_path;
    wct::Process p;
    EXPECT_TRUE(p.start(wct::self_command(), o));
    p.close_stdin();
    r.status = p.wait_exit(20000);
    if (r.status == -1)
        p.kill(SIGKILL);  // it hangs: the status stays -1
    p.wait_exit(5000);
    r.err = wct::read_file(err_path);
    return r;
}

// As uid 65534 in a child of its own: plants a symbolic link.
void plant_link_as_nobody(const std::string &target, const std::string &link)
{
    int rc = wct::run_as(65534, [&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 3; });
    ASSERT_EQ(rc, 0);
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(DbgFile, OnlyAFileOfOurOwnOrACharacterDeviceIsTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of another user";
    wct::TempDir tmp("rt_dbg_file_");
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp.path();
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // shared like /tmp

    // Root's own file that nobody else may write.
    const std::string secret = dir + "/root_only";
    int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string link = dir + "/planted_link";
    plant_link_as_nobody(secret, link);
    const std::string dangling = dir + "/dangling_link";
    plant_link_as_nobody(dir + "/not_there", dangling);

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifo_read = dir + "/fifo_with_reader";
    ASSERT_EQ(mkfifo(fifo_read.c_str(), 0600), 0);
    int reader = open(fifo_read.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const std::string theirs = dir + "/theirs";
    fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    const std::string second_name = dir + "/second_name";
    ASSERT_EQ(::link(secret.c_str(), second_name.c_str()), 0);
    const std::string fresh = dir + "/fresh.log";

    struct OpenCase {
        std::string path;
        std::string refusal;  // empty: taken
    };
    const std::vector<OpenCase> cases = {
        {fresh, ""},
        {"/dev/null", ""},
        {fifo, "dbg: WCR_DBG_FILE " + fifo + " is not a regular file or a character device; not used"},
        {fifo_read, "dbg: WCR_DBG_FILE " + fifo_read + " is not a regular file or a character device; not used"},
        {dir, "dbg: WCR_DBG_FILE " + dir + " is not a regular file or a character device; not used"},
        {link, "dbg: WCR_DBG_FILE " + link + " is a symbolic link; not used"},
        {dangling, "dbg: WCR_DBG_FILE " + dangling + " is a symbolic link; not used"},
        {theirs, "dbg: WCR_DBG_FILE " + theirs + " is owned by uid 65534, not by uid 0; not used"},
        {second_name, "dbg: WCR_DBG_FILE " + second_name + " has 2 hard links; not used"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.path);
        ChildRun r = run_child(dir, c.path);
        if (r.status == -1) {
            ADD_FAILURE() << "the child hung";
            continue;
        }
        EXPECT_EQ(r.status, 0) << "status " << r.status;
        const std::vector<std::string> err = split_lines(r.err);
        EXPECT_EQ(err.size(), c.refusal.empty() ? 1u : 2u) << r.err;
        if (err.size() == 2) {
            EXPECT_EQ(err[0], c.refusal);
        }
        if (!err.empty()) {
            EXPECT_NE(err.back().find("L0: line from the child"), std::string::npos) << r.err;
        }
    }
    // What was refused got nothing; what was taken got the line.
    EXPECT_EQ(size_of(secret), 0);
    EXPECT_EQ(size_of(theirs), 0);
    EXPECT_EQ(size_of(dir + "/not_there"), -1);
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0);  // no writer left, nothing written
    close(reader);
    std::ifstream f(fresh);
    std::string l;
    ASSERT_TRUE(std::getline(f, l));
    EXPECT_NE(l.find("L0: line from the child"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

}

}  // namespace
