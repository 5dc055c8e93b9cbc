// Debug log: line prefix, levels, file sink, whole lines across threads,
// bounded lines, module records, and the sink after the process forked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbg.h"

namespace {

// The file sink is opened once, at the first use of the log: name it before
// main runs.
std::string log_path()
{
    // Computed on the first call and then fixed, so it is ready during static initialisation and
    // keeps the parent's pid in the name after a fork.
    static std::string p = "/tmp/rt_dbg_test_" + std::to_string(getpid()) + ".log";
    return p;
}
const int g_env_ready = [] {
    // A file left by an earlier process with the same pid would add its lines to the counts; the
    // setenv below also overrides a value inherited from the caller.
    unlink(log_path().c_str());
    setenv("WCR_DBG_FILE", log_path().c_str(), 1);
    return 1;
}();

// Removes the log file once the tests are done.
class LogFileCleanup : public ::testing::Environment {
public:
    void TearDown() override { unlink(log_path().c_str()); }
};
// googletest takes ownership of the environment object, so nothing here may delete it.
const auto *g_cleanup = ::testing::AddGlobalTestEnvironment(new LogFileCleanup);

std::vector<std::string> read_lines()
{
    // Each call rereads the whole file through a new stream; a file that does not exist yet gives
    // an empty vector.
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
        // The min keeps the start iterator within the vector if the file is now shorter than at
        // SetUp; the result is then empty.
        return std::vector<std::string>(all.begin() + (long)std::min(start_, all.size()), all.end());
    }
    size_t start_ = 0;
};

// A line split at its fixed prefix "YYYY-MM-DD HH:MM:SS.mmm MODULE[id] L<level>: ".
struct Line {
    std::string module, id, level, text;
};

// On false, `out` may already be filled, because the module's characters are checked last.
bool parse_line(const std::string &l, Line *out)
{
    // 'd' stands for a digit, anything else for itself. The shape is 24 characters with its final
    // space, so the module starts at index 24.
    const char *shape = "dddd-dd-dd dd:dd:dd.ddd ";
    size_t n = strlen(shape);
    if (l.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (shape[i] == 'd' ? !isdigit((unsigned char)l[i]) : l[i] != shape[i])
            return false;
    }
    size_t open = l.find('[', n);
    // For a line whose prefix ends in "PMLO[1] L2: fn", open is 28 and close 30, which puts the
    // level digit at 33 and the text at 36. The level is one digit, and the text may be empty.
    size_t close = l.find("] L", n);
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    if (l.size() < close + 6 || !isdigit((unsigned char)l[close + 3]) || l.compare(close + 4, 2, ": ") != 0)
        return false;
    out->module = l.substr(n, open - n);
    out->id = l.substr(open + 1, close - open - 1);
    out->level = l.substr(close + 3, 1);
    out->text = l.substr(close + 6);
    // '?' is accepted because it is the module printed for an id outside the table.
    for (char c : out->module)
        if (!(isupper((unsigned char)c) || c == '_' || c == '?'))
            return false;
    return !out->module.empty();
}

TEST_F(DbgTest, LinePrefixNamesModuleIdAndLevel)
{
    // Set before dbgInit1, which takes the level from the variable named in the options; 3 lets
    // the level 1 and 2 lines below through.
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
    // Every case initialises id 4 again, so each call must replace the level left by the one
    // before, including going back to 1 when the variable is unset.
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
    // The first id past the end, a negative id and null options are each refused on their own; 5,
    // used by the thread test, is still valid.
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
    // Level 0 passes the module's level of 1, so only the handle's switch can hold this line back.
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
    // The upper bound leaves out the newline, which getline removed; the lower one shows that the
    // line was cut and not dropped. Without a newline after the cut, "after" would join it and the
    // count would be 1.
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
    // Pins the position of `on` in the record: a field added or resized before it fails here.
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
    // Set before the threads start, since changing the environment while others read it is a data
    // race.
    setenv("RT_LV_MANY", "3", 1);
    constexpr int kThreads = 6, kLines = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            dbg_options opt = {"ENERGYSVC", "RT_LV_MANY"};
            // All threads register the same id with the same options, so initialisation runs
            // concurrently with logging too.
            dbgInit1(5, &opt);
            // Lengths run 0, 37, 74, 111, 148, 185, each with its own letter, so a piece of
            // another thread's line shows up in the comparison.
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
        // %n is not counted in the result, hence 2. The space before it skips all blanks, so
        // thread 0, whose padding is empty, leaves just "end".
        ASSERT_EQ(sscanf(m.text.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        std::string want = std::string(t * 37 % 200, 'a' + t) + (t * 37 % 200 ? " end" : "end");
        EXPECT_EQ(m.text.substr((size_t)used), want) << l;
        // Order is checked per thread only; lines of different threads may come in any sequence.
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
        // _exit skips the exit handlers and static destructors copied from the test process.
        _exit(0);
    }
    // With the parent's write end closed and the child gone, read returns 0 at end of file instead
    // of blocking.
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
    // The short line fits in the pipe's buffer, so it can be written first and read afterwards by
    // the same thread.
    dup2(fds[1], 2);
    Dbgf(nullptr, 0, 0, "from the foreground");
    // Standard error is put back before the checks, so a failing assertion cannot leave it
    // pointing at the pipe.
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    // One byte is kept free for the terminator stored at buf[n].
    n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_NE(std::string(buf).find("from the foreground\n"), std::string::npos);
}

}  // namespace
