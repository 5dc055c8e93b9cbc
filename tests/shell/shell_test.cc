// SPDX-License-Identifier: MIT
// The command shell over real loopback connections, with a menu of the
// tests' own.
#include <gtest/gtest.h>

#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "platform/cmd.h"
#include "platform/dbg.h"
#include "platform/json.h"
#include "support/private_socket.h"
#include "support/as_user.h"
#include "support/files.h"
#include "support/run.h"
#include "support/shell_client.h"


using wct::ShellClient;
using wct::ShellReply;

namespace {

// A gate a handler waits at until the test opens it.
struct Gate {
    // One mutex and one condition variable carry both directions: the handler announces its
    // arrival and the test announces the opening. Either kind of waiter may wake for the other's
    // news, so both sides broadcast and both check their own flag again.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    // Nothing sets this back to false, so a gate works once: after Open() a later Wait() returns
    // without blocking.
    bool open = false;
    // Stays true after the handler has moved on; it means that someone has reached the gate, not
    // that someone is there now.
    bool waiting = false;
    void Wait()
    {
        pthread_mutex_lock(&m);
        waiting = true;
        pthread_cond_broadcast(&c);
        // The loop covers spurious wakeups and the broadcast that only reports an arrival. There
        // is no deadline here, so a gate that is not opened holds its thread for good.
        while (!open)
            pthread_cond_wait(&c, &m);
        pthread_mutex_unlock(&m);
    }
    // Returns true once some thread has reached Wait(), false if none did within 10 seconds. An
    // arrival before the call counts too, since the flag is checked before sleeping.
    bool WaitUntilWaiting()
    {
        timespec end;
        // pthread_cond_timedwait takes an absolute time, and a condition variable with default
        // attributes measures it on CLOCK_REALTIME.
        clock_gettime(CLOCK_REALTIME, &end);
        end.tv_sec += 10;
        pthread_mutex_lock(&m);
        int r = 0;
        while (!waiting && r == 0)
            r = pthread_cond_timedwait(&c, &m, &end);
        // The flag decides, not the wait's result: a handler that arrives just as the time runs
        // out still counts as arrived.
        bool ok = waiting;
        pthread_mutex_unlock(&m);
        return ok;
    }
    void Open()
    {
        // Setting the flag under the mutex keeps a waiter from missing the broadcast between its
        // check of `open` and its sleep.
        pthread_mutex_lock(&m);
        open = true;
        pthread_cond_broadcast(&c);
        pthread_mutex_unlock(&m);
    }
};

// Global because a handler gets only its context and its text; slow_handler waits here and
// LongHandlerDoesNotStallAnotherSession opens it.
Gate slow_gate;

// Result of the flood handler: cmdf calls that failed, and whether it ran
// to its end.
std::atomic<int> flood_failed{0};
// Although atomic, this is set with flood_m held, so that the test cannot check it, miss the
// broadcast and then sleep until its deadline.
std::atomic<bool> flood_done{false};
pthread_mutex_t flood_m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t flood_c = PTHREAD_COND_INITIALIZER;

void echo_handler(void *ctx, const char *args) { cmdf(ctx, "[%s]\n", args); }
void word_handler(void *ctx, const char *args)
{
    const char *w = cmdWordFirst(args);
    cmdf(ctx, "%s\n", w ? w : "(null)");
}
void deep_handler(void *ctx, const char *) { cmdf(ctx, "deep\n"); }
void ping_handler(void *ctx, const char *) { cmdf(ctx, "pong\n"); }
void noeol_handler(void *ctx, const char *) { cmdf(ctx, "no line feed"); }
// What a handler prints of names that came from outside: control bytes,
// C1 controls and bytes that are not UTF-8, beside a format's own tabs and
// line feeds. The second argument picks one cmdf call.
void names_handler(void *ctx, const char *args)
{
    switch (atoi(args)) {
    case 0: cmdf(ctx, "wiphy name=%s\tifs=%d\n", "a\nb", 1); break;
    case 1: cmdf(ctx, "%s|%c|%-5s|\n", "\x1b]2;owned\x07", '\t', "\r"); break;
    case 2: cmdf(ctx, "%s %s %s\n", "\xc2\x9b" "31m", "w\xc3\xa4n", "\xff\x80\xc2"); break;
    case 3: cmdf(ctx, "%s", "no own line feed\n"); break;
    case 4: cmdf(ctx, "\n%s\t\n", "\x7f"); break;
    case 5: cmdf(ctx, "%s%s\n", std::string(1500, 'x').c_str(), "\n\t"); break;  // the heap path
    case 6: cmdf(ctx, "%s\n%s", "x", "\n"); break;  // the format's line feed first, then one of a name
    }
}
void marker_handler(void *ctx, const char *) { cmdf(ctx, "\x01" "end 0 /\nafter\n"); }
// A menu entry with a handler of its own that hands over to cmdMenu, with
// the operator's text or with a word longer than any line.
void relay_handler(void *ctx, const char *args)
{
    std::string huge(3000, 'd');
    cmdMenu(ctx, strcmp(args, "huge") == 0 ? huge.c_str() : args);
}
void slow_handler(void *ctx, const char *)
{
    slow_gate.Wait();
    cmdf(ctx, "slow done\n");
}
void big_handler(void *ctx, const char *args)
{
    // One cmdf call far larger than a chunk: must arrive whole.
    size_t n = (size_t)atoi(args);
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i += 1000)
        s[i] = (char)('0' + (i / 1000) % 10);
    int r = cmdf(ctx, "%s", s.c_str());
    cmdf(ctx, "\nreturned %d\n", r);
}
void flood_handler(void *ctx, const char *)
{
    std::string line(99, 'f');
    int failed = 0;
    for (int i = 0; i < 200000; i++)   // ~20 MB, more than any socket buffer
        if (cmdf(ctx, "%s\n", line.c_str()) < 0)
            failed++;
    flood_failed = failed;
    pthread_mutex_lock(&flood_m);
    flood_done = true;
    pthread_cond_broadcast(&flood_c);
    pthread_mutex_unlock(&flood_m);
}

// Texts no JSON may carry raw: quotes, backslashes, control characters
// (the protocol's marker byte among them), bytes that are not UTF-8, an
// overlong slash, a surrogate, and UTF-8 that is fine.
const char kHostile[] = "q\"b\\s\x01\x1b[31m\n\t\x7f\xff\xfe\xc0\xaf\xed\xa0\x80\xc3\xa9\xf0\x9f\x98\x80";
// The same as Python's json.dumps (ASCII only) gives it after parsing.
const char kHostileDecoded[] =
    R"("q\"b\\s\u0001\u001b[31m\n\t\u007f\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\u00e9\ud83d\ude00")";
// Answers in the form the session asked for. The JSON form is followed by jsonEnd's result on a
// line of its own, so the test can check the document and the writer's verdict separately.
void json_handler(void *ctx, const char *args)
{
    if (!cmdJsonWanted(ctx)) {
        cmdf(ctx, "text form\n");
        return;
    }
    json_writer j;
    jsonInitCmd(&j, ctx);
    jsonObjectBegin(&j, nullptr);
    jsonString(&j, kHostile, kHostile);   // as a key too
    jsonStringN(&j, "nul", "a\0b", 3);
    jsonString(&j, "none", nullptr);
    // The two extreme values do not survive a detour through a double. Python parses integers
    // exactly, so a single wrong digit shows in the comparison.
    jsonInt(&j, "min", INT64_MIN);
    jsonUint(&j, "max", UINT64_MAX);
    jsonBool(&j, "yes", 1);
    jsonArrayBegin(&j, "list");
    for (int i = 0; i < 3; i++)
        jsonInt(&j, nullptr, i);
    // An empty object as the last element checks the comma before it and the missing one inside:
    // the list must read [0, 1, 2, {}].
    jsonObjectBegin(&j, nullptr);
    jsonObjectEnd(&j);
    jsonArrayEnd(&j);
    // Deeper than the writer follows: cut, still JSON.
    int deep = strcmp(args, "deep") == 0 ? JSON_DEPTH_MAX + 4 : 0;
    // Opens four arrays more than JSON_DEPTH_MAX and closes none of them here. Only the first sits
    // directly in the object and needs a key; the others are array elements, which have none.
    for (int i = 0; i < deep; i++)
        jsonArrayBegin(&j, i == 0 ? "deep" : nullptr);
    // Written below the depth limit, so this text must be missing from the output; the test
    // searches for it.
    if (deep)
        jsonString(&j, nullptr, "lost");
    // The test expects 0 for a complete document and -1 for one that was cut. In both cases the
    // text must parse.
    int r = jsonEnd(&j);   // closes the object (and the arrays)
    cmdf(ctx, "%d\n", r);
}
void refuse_handler(void *ctx, const char *args)
{
    // The number goes to cmdStatusSet as given, so that the test can also try values a handler is
    // not allowed to set.
    cmdf(ctx, "refused\n");
    cmdStatusSet(ctx, atoi(args));
}

const char *const echo_help[] = {"echo <text> -- print the text in brackets", "Usage:",
                                 "\techo anything", nullptr};
const char *const word_help[] = {"word <text> -- print the first word", nullptr};
const char *const deep_help[] = {"deep -- print deep", nullptr};
const char *const slow_help[] = {"slow -- wait for the test", nullptr};
const char *const big_help[] = {"big <n> -- print n bytes in one call", nullptr};
const char *const flood_help[] = {"flood -- print 20 MB", nullptr};
const char *const noeol_help[] = {"noeol -- print without a line feed", nullptr};
const char *const marker_help[] = {"marker -- print a fake end marker", nullptr};
const char *const relay_help[] = {"relay -- a menu behind a handler", nullptr};
const char *const inner_help[] = {"inner -- innermost menu", nullptr};
const char *const nest_help[] = {"nest -- a menu inside the menu", nullptr};
const char *const tm_help[] = {"tm -- test menu", nullptr};
const char *const ping_help[] = {"ping -- answer pong", nullptr};
const char *const names_help[] = {"names <n> -- print hostile names", nullptr};
const char *const json_help[] = {"json -- a JSON form full of hostile text", nullptr};
const char *const refuse_help[] = {"refuse <n> -- refuse with status n", nullptr};

const menu_entry inner_menu[] = {
    {"deep", deep_handler, nullptr, deep_help},
    {nullptr, nullptr, nullptr, nullptr},
};
// Without h/help/q of its own: the shell's own work in it all the same.
const menu_entry nest_menu[] = {
    {"inner", cmdMenu, inner_menu, inner_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry tm_menu[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
    {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},
    {"echo", echo_handler, nullptr, echo_help},
    {"word", word_handler, nullptr, word_help},
    {"slow", slow_handler, nullptr, slow_help},
    {"big", big_handler, nullptr, big_help},
    {"flood", flood_handler, nullptr, flood_help},
    {"noeol", noeol_handler, nullptr, noeol_help},
    {"marker", marker_handler, nullptr, marker_help},
    {"names", names_handler, nullptr, names_help},
    {"nest", cmdMenu, nest_menu, nest_help},
    {"relay", relay_handler, inner_menu, relay_help},
    {"json", json_handler, nullptr, json_help},
    {"refuse", refuse_handler, nullptr, refuse_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry tm_entry = {"tm", cmdMenu, tm_menu, tm_help};
const menu_entry ping_entry = {"ping", ping_handler, nullptr, ping_help};

PrivateSocket shell_socket;

// Starts the shell once for the whole test program, as a second cshInit in one process fails. The
// private socket and both menu entries are in place before the shell starts serving.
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
// The variable exists only so that the call runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new ShellEnv);

// Gives each test a fresh connection in machine mode at the top menu. The client's destructor ends
// the connection, which frees the session's place for the tests that follow.
class Shell : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // When SetUp skips or fails an assertion, GoogleTest does not run the test body, so the
        // bodies can rely on a working connection.
        WCT_SKIP_WITHOUT_SOCK_DIAG();
        ASSERT_TRUE(c.connect(cshPort()));
        ASSERT_TRUE(c.machine());
    }
    ShellClient c;
};

// Lines of a machine-mode word list.
std::vector<std::string> Words(ShellClient &c)
{
    // The leading 0x01 byte marks a request to the shell itself, not a command to look up in the
    // current menu.
    ShellReply r = c.cmd("\x01words");
    std::vector<std::string> v;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // On a last line without a line feed, nl is npos and the count becomes huge; substr cuts
        // it to what is left, so that line is kept whole.
        v.push_back(r.out.substr(at, nl - at));
        at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return v;
}

// Compares whole lines, so "tm echo" in the list does not count as "echo".
bool Has(const std::vector<std::string> &v, const std::string &w)
{
    for (const auto &x : v)
        if (x == w)
            return true;
    return false;
}

// ---------------------------------------------------------------- menus

TEST_F(Shell, NavigatesMenusOnOneLineAndStepByStep)
{
    struct Step {
        const char *line;
        const char *out;
        int status;
        const char *path;
    };
    const Step steps[] = {
        {"tm echo a  b ", "[a  b ]\n", 0, "/"},         // argument text handed whole
        {"tm", "", 0, "/tm"},
        {"echo x", "[x]\n", 0, "/tm"},
        {"ping", "unknown command 'ping' -- h lists the commands\n", 1, "/tm"},
        {"q", "", 0, "/"},
        {"ping", "pong\n", 0, "/"},
        {"echo x", "unknown command 'echo' -- h lists the commands\n", 1, "/"},
        {"tm nest inner deep", "deep\n", 0, "/"},
        {"tm nest inner", "", 0, "/tm/nest/inner"},
        {"deep", "deep\n", 0, "/tm/nest/inner"},
        {"q", "", 0, "/tm/nest"},
        {"inner deep", "deep\n", 0, "/tm/nest"},
        {"q", "", 0, "/tm"},
        {"tm echo y", "unknown command 'tm' -- h lists the commands\n", 1, "/tm"},
        {"q", "", 0, "/"},
        {"   tm   echo   spaced", "[spaced]\n", 0, "/"},
        {"\ttm\techo\tx\t", "[x\\t]\n", 0, "/"},   // the text's tab, from outside: escaped
        {"tm echo", "[]\n", 0, "/"},
        {"tm q", "", 0, "/"},                           // leaves nothing, keeps the session
        {"", "", 0, "/"},
        {"   ", "", 0, "/"},
        {"nosuch arg", "unknown command 'nosuch' -- h lists the commands\n", 1, "/"},
        {"tm noeol", "no line feed\n", 0, "/"},        // end marker always on a line of its own
        {"tm marker", "?end 0 /\nafter\n", 0, "/"},    // handler text cannot forge the marker
        {"tm relay deep", "deep\n", 0, "/"},           // a handler may hand over to cmdMenu
        {"tm relay", "", 0, "/tm/relay"},
        {"q", "", 0, "/tm"},
        {"q", "", 0, "/"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.line);
        ShellReply r = c.cmd(s.line);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.path, s.path);
    }
}

TEST_F(Shell, HandlerHandingOverlongTextToCmdMenuIsBounded)
{
    ShellReply r = c.cmd("tm relay huge");
    EXPECT_EQ(r.status, 1);
    // Of the 3000 letters the message quotes only the first 127. The ping afterwards shows that
    // the session survived and is still at the top level.
    EXPECT_EQ(r.out, "unknown command '" + std::string(127, 'd') + "' -- h lists the commands\n");
    EXPECT_EQ(c.cmd("ping").out, "pong\n");
}

TEST_F(Shell, WordFirstThroughTheShell)
{
    const struct {
        const char *line;
        const char *out;
    } cases[] = {
        {"tm word all", "all\n"},
        {"tm word   allx  y", "allx\n"},
        {"tm word \tPMLO extra", "PMLO\n"},
        {"tm word", "(null)\n"},
        {"tm word    ", "(null)\n"},
        {"tm word \t \t", "(null)\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(c.cmd(k.line).out, k.out);
    }
}

TEST(WordFirst, FirstWordTerminatedAndEarlierWordsStayValid)
{
    // Carriage return and line feed separate words just as blanks and tabs do: "a\r\n" gives "a".
    const struct {
        const char *text;
        const char *word;   // null: none
    } cases[] = {
        {"", nullptr},       {"   ", nullptr},        {" \t ", nullptr}, {"abc", "abc"},
        {"  abc def", "abc"}, {"\tall\tx", "all"},   {"a\r\n", "a"},    {"x", "x"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        const char *w = cmdWordFirst(k.text);
        if (!k.word) {
            EXPECT_EQ(w, nullptr);
        } else {
            ASSERT_NE(w, nullptr);
            EXPECT_STREQ(w, k.word);
        }
    }
    EXPECT_EQ(cmdWordFirst(nullptr), nullptr);
    char text[] = "one two";
    const char *one = cmdWordFirst(text);
    // Offset 4 is the 't' of "two". Both results are checked after both calls, so a single buffer
    // shared by all calls would fail here.
    const char *two = cmdWordFirst(text + 4);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    text[0] = 'X';                        // a copy, not a pointer into the text
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(two, "two");
}

TEST_F(Shell, HelpListsTheCurrentMenu)
{
    ShellReply top = c.cmd("h");
    EXPECT_NE(top.out.find("h -- "), std::string::npos);
    EXPECT_NE(top.out.find("help -- "), std::string::npos);
    EXPECT_NE(top.out.find("q -- "), std::string::npos);
    EXPECT_NE(top.out.find("tm -- test menu\n"), std::string::npos);
    EXPECT_NE(top.out.find("ping -- answer pong\n"), std::string::npos);
    // The top menu lists tm itself but not the commands inside it.
    EXPECT_EQ(top.out.find("echo"), std::string::npos);

    // Help given after a menu's name lists that menu without moving into it, hence the path check
    // below.
    ShellReply sub = c.cmd("tm h");
    EXPECT_NE(sub.out.find("echo <text> -- print the text in brackets\n"), std::string::npos);
    EXPECT_EQ(sub.out.find("Usage:"), std::string::npos);   // short help: summaries only
    EXPECT_EQ(sub.out.find("ping"), std::string::npos);
    EXPECT_EQ(sub.path, "/");

    ShellReply lng = c.cmd("tm help");
    EXPECT_NE(lng.out.find("echo <text> -- print the text in brackets\nUsage:\n\techo anything\n"),
              std::string::npos);
    EXPECT_NE(lng.out.find("nest -- a menu inside the menu\n"), std::string::npos);

    // A menu without h/help/q of its own: the shell's serve it.
    c.cmd("tm nest");
    // The exact comparison matters: h works here although nest_menu has no such row, and the list
    // shows only the menu's own entry.
    EXPECT_EQ(c.cmd("h").out, "inner -- innermost menu\n");
    EXPECT_EQ(c.cmd("q").path, "/tm");
}

TEST_F(Shell, QuitAtTheTopEndsTheSession)
{
    ShellReply r = c.cmd("q");
    EXPECT_EQ(r.status, 0);
    // In machine mode the farewell starts with the 0x01 byte, while plain mode sends just "bye".
    // The literal is split because 'b' is a hex digit.
    EXPECT_EQ(r.out, "\x01" "bye\n");
    std::string rest;
    ASSERT_TRUE(c.take_to_close(&rest));
    EXPECT_EQ(rest, "");
}

TEST(ShellPlain, BannerPromptsAndMessagesForNc)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    ShellClient c;
    ASSERT_TRUE(c.connect(cshPort()));
    std::string got;
    // The prompt is consumed along with the text before it, so after each later wait `got` holds
    // just the output of one command.
    ASSERT_TRUE(c.take_until("wlcoord> ", &got));
    EXPECT_NE(got.find("h lists the commands"), std::string::npos);
    ASSERT_TRUE(c.send("tm\n"));
    ASSERT_TRUE(c.take_until("wlcoord/tm> ", &got));
    // Moving into a menu prints nothing; only the prompt changes to show the path.
    EXPECT_EQ(got, "");
    // The line ends in CR LF here, and the CR must not become part of the argument.
    ASSERT_TRUE(c.send("echo hi\r\n"));
    ASSERT_TRUE(c.take_until("wlcoord/tm> ", &got));
    EXPECT_EQ(got, "[hi]\n");
    ASSERT_TRUE(c.send("bogus\n"));
    ASSERT_TRUE(c.take_until("wlcoord/tm> ", &got));
    EXPECT_EQ(got, "unknown command 'bogus' -- h lists the commands\n");
    ASSERT_TRUE(c.send("\n"));
    ASSERT_TRUE(c.take_until("wlcoord/tm> ", &got));
    EXPECT_EQ(got, "");
    // Two commands in one send: the first q leaves tm and brings the top prompt, the second ends
    // the session.
    ASSERT_TRUE(c.send("q\nq\n"));
    ASSERT_TRUE(c.take_until("wlcoord> ", &got));
    ASSERT_TRUE(c.take_to_close(&got));
    EXPECT_EQ(got, "bye\n");
}

// Text that came from outside reaches the operator escaped, in both
// modes: it can neither split a record nor drive a terminal. Only a
// format's own tabs and line feeds lay the text out; printable UTF-8 stays.
TEST(ShellText, ArgumentsAreEscapedFormatsKeepTheirLayout)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    const struct {
        std::string out;
        bool eol_added;   // the text ends without a line feed: machine mode adds one
    } want[] = {
        {"wiphy name=a\\nb\tifs=1\n", false},
        {"\\x1b]2;owned\\x07|\\t|\\r    |\n", false},
        {"\\xc2\\x9b31m w\xc3\xa4n \\xff\\x80\\xc2\n", false},
        {"no own line feed\\n\n", true},
        {"\n\\x7f\t\n", false},
        {std::string(1500, 'x') + "\\n\\t\n", false},
        {"x\n\\n\n", true},
    };
    ShellClient m, plain;
    ASSERT_TRUE(m.connect_unix(cshSocket()) && m.machine());
    ASSERT_TRUE(plain.connect_unix(cshSocket()));
    std::string got;
    ASSERT_TRUE(plain.take_until("wlcoord> ", &got));
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
        SCOPED_TRACE(i);
        const std::string line = "tm names " + std::to_string(i);
        ShellReply r = m.cmd(line);
        EXPECT_EQ(r.out, want[i].out);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(plain.send(line + "\n"));
        ASSERT_TRUE(plain.take_until("wlcoord> ", &got));
        EXPECT_EQ(got, want[i].eol_added ? want[i].out.substr(0, want[i].out.size() - 1) : want[i].out);
    }
}

TEST_F(Shell, LongOutputOfOneCallArrivesWhole)
{
    for (int n : {1023, 1024, 5000, 65536}) {
        SCOPED_TRACE(n);
        ShellReply r = c.cmd("tm big " + std::to_string(n));
        // The payload is followed by the handler's own report. For n = 1023 that is 1023 bytes, 11
        // for the fixed text and 4 digits, 1038 in all.
        ASSERT_EQ(r.out.size(), (size_t)n + strlen("\nreturned \n") + std::to_string(n).size());
        EXPECT_EQ(r.out.substr(0, 3), "0xx");
        EXPECT_EQ(r.out.substr(n), "\nreturned " + std::to_string(n) + "\n");
    }
    // Beyond the bound of one call the cut is said, not silent.
    ShellReply r = c.cmd("tm big 100000");
    // One call carries at most 65536 bytes, the largest size in the loop above, so 100000 is cut
    // and the notice gives both numbers.
    EXPECT_NE(r.out.find("[output cut: 65536 of 100000 bytes shown]"), std::string::npos);
}

// ---------------------------------------------------------------- bad input

TEST_F(Shell, OverlongLineIsRefusedAndTheSessionGoesOn)
{
    for (size_t n : {(size_t)1025, (size_t)5000, (size_t)100000}) {
        SCOPED_TRACE(n);
        // With the 8 bytes of "tm echo " even the shortest line is 1033 bytes long. Exactly one
        // reply may come for each: if the rest of a long line were run as a new command, its reply
        // would take the place of the pong below.
        ShellReply r = c.cmd("tm echo " + std::string(n, 'a'));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "line too long (more than 1024 bytes), ignored\n");
        EXPECT_EQ(c.cmd("ping").out, "pong\n");
    }
    // The longest line that fits is served.
    std::string arg(1024 - strlen("tm echo "), 'b');
    // 8 bytes of command and 1016 of argument make exactly 1024; the line feed is not counted.
    EXPECT_EQ(c.cmd("tm echo " + arg).out, "[" + arg + "]\n");
}

TEST_F(Shell, TelnetNegotiationAndBinaryJunkDoNoHarm)
{
    // Telnet option negotiation and subnegotiation inside and between lines.
    const std::string iac_do_echo = "\xff\xfd\x01", iac_will_sga = "\xff\xfb\x03";
    // The length 11 is given because the fourth byte is zero and would otherwise end the string.
    const std::string sb_ttype = std::string("\xff\xfa\x18\x00XTERM\xff\xf0", 11);
    // The two-byte telnet command in the middle of the word must vanish without splitting it,
    // leaving "ping".
    ASSERT_TRUE(c.send(iac_do_echo + iac_will_sga + sb_ttype + "pi\xff\xf1ng\n"));
    EXPECT_EQ(c.reply().out, "pong\n");
    // CR LF and CR NUL end one line each, not two.
    ASSERT_TRUE(c.send(std::string("ping\r\0tm echo z\r\n", 17)));
    // The 17 bytes sent hold two lines. If the NUL after the CR started a line of its own, an
    // additional reply would come in between and the next check would fail.
    EXPECT_EQ(c.reply().out, "pong\n");
    EXPECT_EQ(c.reply().out, "[z]\n");
    // Binary junk: lines of it are unknown commands; then the shell works.
    std::string junk;
    // A fixed seed makes the same junk in every run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition.
    unsigned seed = 7;
    for (int i = 0; i < 20000; i++) {
        seed = seed * 1103515245u + 12345u;
        junk += (char)(seed >> 16);
    }
    // (enough line feeds to leave whatever state the junk ended in)
    ASSERT_TRUE(c.send(junk + std::string(80, '\n') + "ping\n"));
    std::string before;
    // How many replies the junk causes is not known, so the test waits for the pong together with
    // its end marker. The marker's "/" also shows that the session is still at the top level.
    ASSERT_TRUE(c.take_until("pong\n\x01" "end 0 /\n", &before));
    EXPECT_EQ(c.cmd("tm echo ok").out, "[ok]\n");
    // Control bytes never reach a handler.
    EXPECT_EQ(c.cmd("tm echo a\x1b[2Jb\x07").out, "[a[2Jb]\n");
}

TEST(ShellHttp, FirstLineLikeHttpClosesTheSession)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    // Request lines and Host headers both count as HTTP, whatever the case of the header name and
    // with blanks in front.
    const char *lines[] = {
        "GET / HTTP/1.1",
        "POST /services HTTP/1.1",
        "Host: 127.0.0.1:7797",
        "host: localhost",
        "  OPTIONS * HTTP/1.1",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        ShellClient c;
        ASSERT_TRUE(c.connect(cshPort()));
        // Reads the banner and prompt away first, so that `rest` holds only what the shell sends
        // after the HTTP line.
        ASSERT_TRUE(c.take_until("wlcoord> ", nullptr));
        ASSERT_TRUE(c.send(std::string(line) + "\r\nHost: x\r\n\r\nping\n"));
        std::string rest;
        ASSERT_TRUE(c.take_to_close(&rest));
        EXPECT_EQ(rest, "");   // nothing served after it, not even the ping
    }
}

// ---------------------------------------------------------------- concurrency

TEST(ShellSessions, HundredConnectionsBoundRespectedBusyBeyond)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    // With 16 places, 84 of the 100 connections must be turned away. The exact counts hold only if
    // no session of an earlier test is still open.
    const int kConnections = 100, kBound = 16;
    std::vector<ShellClient> cs(kConnections);
    for (auto &c : cs)
        ASSERT_TRUE(c.connect(cshPort()));
    int served = 0, busy = 0;
    std::vector<ShellClient *> inside;
    for (auto &c : cs) {
        std::string first;
        // The first line tells the two cases apart: a refusal starts with "busy:", a served
        // session with the banner.
        ASSERT_TRUE(c.take_until("\n", &first));
        if (first.rfind("busy:", 0) == 0) {
            busy++;
            std::string rest;
            EXPECT_TRUE(c.take_to_close(&rest));   // and closed
        } else {
            EXPECT_NE(first.find("operator shell"), std::string::npos) << first;
            served++;
            // Pointing into the vector is sound because it is not resized after this.
            inside.push_back(&c);
        }
    }
    EXPECT_EQ(served, kBound);
    EXPECT_EQ(busy, kConnections - kBound);
    // Every session inside the bound still works.
    for (ShellClient *c : inside) {
        ASSERT_TRUE(c->machine());
        EXPECT_EQ(c->cmd("ping").out, "pong\n");
    }
    // Once one leaves, a newcomer is served.
    inside.back()->close();
    ShellClient late;
    // No retry is needed: ending the other connection waited until the shell had closed its side,
    // so the place is already free.
    ASSERT_TRUE(late.connect(cshPort()));
    ASSERT_TRUE(late.machine());
    EXPECT_EQ(late.cmd("ping").out, "pong\n");
}

TEST(ShellSessions, LongHandlerDoesNotStallAnotherSession)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    ShellClient a, b;
    ASSERT_TRUE(a.connect(cshPort()));
    ASSERT_TRUE(b.connect(cshPort()));
    ASSERT_TRUE(a.machine());
    ASSERT_TRUE(b.machine());
    // Sends without waiting for the reply, which cannot come before the gate opens.
    ASSERT_TRUE(a.send("tm slow\n"));
    // Without this check the commands of b might run before a's handler has started, and the test
    // would prove nothing.
    ASSERT_TRUE(slow_gate.WaitUntilWaiting());
    EXPECT_EQ(b.cmd("tm echo meanwhile").out, "[meanwhile]\n");   // while a's handler waits
    EXPECT_EQ(b.cmd("h").status, 0);
    slow_gate.Open();
    EXPECT_EQ(a.reply().out, "slow done\n");
}

TEST(ShellSessions, ClientClosingMidOutputHarmsNothing)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    {
        ShellClient c;
        ASSERT_TRUE(c.connect(cshPort()));
        ASSERT_TRUE(c.machine());
        ASSERT_TRUE(c.send("tm flood\n"));
        std::string some;
        // One line of output shows that the handler is running and writing before the connection
        // is dropped.
        ASSERT_TRUE(c.take_until("ffff\n", &some));
        c.abort();   // gone with megabytes unread: the shell's writes fail
    }
    timespec end;
    clock_gettime(CLOCK_REALTIME, &end);
    // The handler still has to work through all its calls, so the limit is a generous 60 seconds.
    end.tv_sec += 60;
    pthread_mutex_lock(&flood_m);
    while (!flood_done)
        if (pthread_cond_timedwait(&flood_c, &flood_m, &end) != 0)
            break;
    pthread_mutex_unlock(&flood_m);
    ASSERT_TRUE(flood_done);              // the handler ran to its end (and no SIGPIPE killed us)
    EXPECT_GT(flood_failed.load(), 0);    // its later output was dropped
    ShellClient next;
    ASSERT_TRUE(next.connect(cshPort()));
    ASSERT_TRUE(next.machine());
    EXPECT_EQ(next.cmd("ping").out, "pong\n");
}

// ---------------------------------------------------------------- machine mode

TEST_F(Shell, WordListNamesEveryCommandPath)
{
    std::vector<std::string> w = Words(c);
    for (const char *x : {"h", "help", "q", "tm", "tm h", "tm echo", "tm nest", "tm nest inner",
                          "tm nest inner deep", "ping"})
        EXPECT_TRUE(Has(w, x)) << x;
    // The list holds full paths from the top, so a command inside tm does not appear under its
    // bare name.
    EXPECT_FALSE(Has(w, "echo"));
    // An unknown request after the 0x01 byte has a status of its own: 3, against 1 for an unknown
    // command and 2 for an overlong line. The session goes on.
    EXPECT_EQ(c.cmd("\x01nonsense").status, 3);
    EXPECT_EQ(c.cmd("ping").out, "pong\n");
}

// ---------------------------------------------------------------- who may connect

TEST(ShellPeers, OtherUsersAreRefused)
{
    WCT_SKIP_WITHOUT_SOCK_DIAG();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int port = cshPort();
    // Connecting as another user needs a process of its own, so the child passes everything the
    // shell sends back through the pipe. Its result tells the failures apart: 3 for no connection,
    // 4 for a failed write to the pipe.
    pid_t pid = wct::fork_as(65534, [&] {
        close(p[0]);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return 3;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (write(p[1], buf, (size_t)n) != n)
                return 4;
        return 0;
    });
    ASSERT_GE(pid, 0);
    // While the parent held its own copy of the write end, the read loop below would not see the
    // end of the data.
    close(p[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting for the child, so the child cannot block on a full pipe.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(got, "refused: uid 65534 may not use this shell (only root and uid 0)\n");
}

// ---------------------------------------------------------------- service threads

struct SvcThread {
    // The gates work in opposite directions: the service thread opens `added` once its menu is in,
    // and the test opens `finish` to let the thread end.
    Gate added, finish;
    const menu_entry *menu;
    // Starts at a value that is neither the 0 nor the -1 the tests see from cmdSubMenuAdd, so an
    // unset result cannot pass for a real one.
    int add_result = -2;
};

void svc_status(void *ctx, const char *) { cmdf(ctx, "svc ok\n"); }
const char *const svc_status_help[] = {"status -- service status", nullptr};
const char *const svc_help[] = {"svcmenu -- a service's menu", nullptr};
const menu_entry svc_sub[] = {
    {"status", svc_status, nullptr, svc_status_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry svc_entry = {"svcmenu", cmdMenu, svc_sub, svc_help};

void *svc_main(void *arg)
{
    SvcThread *t = static_cast<SvcThread *>(arg);
    static const dbg_options opt = {"PMLO", "WCR_DBG_LEVELS"};
    dbgInit1(1, &opt);   // the thread becomes service 1's generation
    // Must follow dbgInit1, which ties the thread to its service. The result is stored before the
    // gate opens, and the gate's mutex makes it visible to the test.
    t->add_result = cmdSubMenuAdd(0, t->menu);
    t->added.Open();
    // The menu lasts only as long as this thread, so the thread has to stay alive while the test
    // uses it.
    t->finish.Wait();
    return nullptr;
}

TEST_F(Shell, MenuOfAServiceThreadGoesWhenTheThreadEnds)
{
    // Lives on the test's stack while the thread uses it, so the thread must be joined before the
    // test returns.
    SvcThread t;
    t.menu = &svc_entry;
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, svc_main, &t), 0);
    t.added.Wait();
    ASSERT_EQ(t.add_result, 0);
    EXPECT_TRUE(Has(Words(c), "svcmenu status"));
    EXPECT_EQ(c.cmd("svcmenu").path, "/svcmenu");   // this session stays inside it
    EXPECT_EQ(c.cmd("status").out, "svc ok\n");

    t.finish.Open();
    ASSERT_EQ(pthread_join(th, nullptr), 0);

    // Checked right after the join, without a wait: the menu must be gone by the time the thread
    // has ended.
    EXPECT_FALSE(Has(Words(c), "svcmenu"));
    ShellReply r = c.cmd("status");
    // One reply holds both parts: the notice that the session was moved to the top, then the
    // result of looking up the line there.
    EXPECT_EQ(r.out, "the menu you were in is gone; back at the top level\n"
                     "unknown command 'status' -- h lists the commands\n");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(c.cmd("svcmenu status").status, 1);

    // A new thread of the service can add it again.
    SvcThread again;
    // A second SvcThread is needed because the gates of the first one stay open.
    again.menu = &svc_entry;
    ASSERT_EQ(pthread_create(&th, nullptr, svc_main, &again), 0);
    again.added.Wait();
    EXPECT_EQ(again.add_result, 0);
    EXPECT_EQ(c.cmd("svcmenu status").out, "svc ok\n");
    again.finish.Open();
    ASSERT_EQ(pthread_join(th, nullptr), 0);
}

} // namespace

// ---------------------------------------------------------------- JSON, status

// Python's own JSON parser on `text` (strict: raw control characters and
// bytes that are not UTF-8 fail it); what it parsed, dumped again in ASCII
// with sorted keys, or "" when it failed.
std::string ParsedByPython(const std::string &text)
{
    wct::TempDir dir("shell_json_");
    if (!dir.write("text.json", text))
        return "";
    std::string got;
    int st = wct::run({"/usr/bin/python3", "-c",
                       "import json,sys\n"
                       "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                       "print(json.dumps(d,ensure_ascii=True,sort_keys=True))\n",
                       dir.file("text.json")},
                      &got);
    // An empty result is unambiguous, because any JSON value is dumped as at least one character.
    if (st != 0)
        return "";
    if (!got.empty() && got.back() == '\n')
        got.pop_back();
    return got;
}

TEST_F(Shell, JsonFormsAreValidWhateverTheTextHolds)
{
    ShellReply r = c.cmd("tm json");
    EXPECT_EQ(r.out, "text form\n");
    EXPECT_EQ(r.status, 0);
    // Switches this session to the JSON form for the commands that follow; the same "tm json" gave
    // plain text just before.
    EXPECT_EQ(c.cmd("\x01json").status, 0);

    r = c.cmd("tm json");
    ASSERT_EQ(r.status, 0);
    // The document takes up the first line, and what follows it is jsonEnd's result as printed by
    // the handler.
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(nl + 1), "0\n");
    std::string json = r.out.substr(0, nl + 1);
    // The loop variable is unsigned so that a byte from 0x80 up shows as a large value, not a
    // negative one, and fails the check under its real number.
    for (unsigned char ch : json)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << (int)ch;
    // Used twice below, as key and as value. Each of the seven bytes that are not valid UTF-8
    // comes back as a replacement character of its own.
    std::string h = kHostileDecoded;
    EXPECT_EQ(ParsedByPython(json),
              R"({"list": [0, 1, 2, {}], "max": 18446744073709551615, "min": -9223372036854775808, )"
              R"("none": null, "nul": "a\u0000b", )" + h + ": " + h + R"(, "yes": true})");

    // Nested deeper than the writer follows: cut, said, still JSON.
    r = c.cmd("tm json deep");
    nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(nl + 1), "-1\n");
    std::string parsed = ParsedByPython(r.out.substr(0, nl + 1));
    EXPECT_NE(parsed.find(R"("deep": [[[[[[[[[[[[[[[]]]]]]]]]]]]]]])"), std::string::npos) << parsed;
    // What lay below the depth limit is dropped entirely, while the arrays that were written are
    // all closed.
    EXPECT_EQ(parsed.find("lost"), std::string::npos);

    // A command without a machine form says so and fails; moving between
    // menus is no such command.
    r = c.cmd("tm echo x");
    // The handler still runs and its plain text arrives; the notice and the status tell the client
    // not to parse it.
    EXPECT_EQ(r.out, "[x]\nthis command has no JSON form\n");
    EXPECT_EQ(r.status, CMD_STATUS_NO_JSON);
    EXPECT_EQ(c.cmd("h").status, CMD_STATUS_NO_JSON);
    r = c.cmd("tm");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.path, "/tm");
    EXPECT_EQ(c.cmd("json").status, 0);
    r = c.cmd("q");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.path, "/");
}

TEST_F(Shell, HandlerSetsTheStatusOfItsCommand)
{
    // Only certain numbers pass through cmdStatusSet unchanged; others, such as 77 or the shell's
    // own 1, are reported as CMD_STATUS_FAILED. The final ping follows a failed line and must
    // report 0 again.
    const struct {
        const char *line;
        int status;
    } cases[] = {
        {"tm refuse 4", CMD_STATUS_FAILED},
        {"tm refuse 5", CMD_STATUS_USAGE},
        {"tm refuse 0", 0},
        {"tm refuse 77", CMD_STATUS_FAILED},   // not one of the handler's statuses
        {"tm refuse 1", CMD_STATUS_FAILED},    // the shell's own
        {"ping", 0},                           // a status does not outlive its line
    };
    for (const auto &k : cases) {
        ShellReply r = c.cmd(k.line);
        EXPECT_EQ(r.status, k.status) << k.line;
    }
    EXPECT_EQ(cmdStatusSet(nullptr, 4), -1);
    // A pointer to something that is not a session must be recognised and turned down, not used as
    // one.
    int not_a_session = 0;
    EXPECT_EQ(cmdStatusSet(&not_a_session, 4), -1);
    EXPECT_EQ(cmdJsonWanted(&not_a_session), 0);
}
