// SPDX-License-Identifier: MIT
// The console helpers of console.h.
#include "support/console.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "support/emulator.h"
#include "support/files.h"
#include "support/run.h"
#include "support/status.h"

namespace wct {

// Helpers for tests that run a daemon and talk to its shell: they search console and log text,
// count threads and run the command line tool. In the fixture, SetUp only decides whether the test
// can run; the test itself calls start_all, which keeps the daemon in d_. TearDown then stops that
// daemon and checks its exit status.
const char kPrepareRestart[] = "Prepare restart all services \n";

int soak_cycles()
{
    const char *s = getenv("WCR_SOAK");
    int n = s ? atoi(s) : 1000;
    // Text that is no number gives 0 from atoi, so it falls back to 1000 like zero and negative
    // values.
    return n > 0 ? n : 1000;
}

std::set<unsigned> tasks_of(pid_t pid)
{
    std::set<unsigned> t;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d)
        return t;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            t.insert((unsigned)atoi(e->d_name));
    closedir(d);
    return t;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Matches do not overlap: "aa" counts once in "aaa". The needle must not be empty, or the
    // search would stay at one place.
    for (size_t at = text.find(needle); at != npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

std::string missing_in_order(const std::string &text, const std::vector<std::string> &needles)
{
    size_t at = 0;
    for (const auto &n : needles) {
        at = text.find(n, at);
        if (at == npos)
            return n;
        // The next search starts after this match, so a needle listed twice must occur twice.
        at += n.size();
    }
    return "";
}

int cli_all(Daemon &d, const std::vector<std::string> &words, std::string *out)
{
    std::vector<std::string> argv = {bin_path("wlcoord-cli"), "-s", d.shell_socket()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, out, 30000, {}, true);
}

int quiet_threads(Daemon &d, Session &s)
{
    int least = d.thread_count();
    // Keeps the lowest count, so a thread present in only some samples does not raise the result.
    // A failed command ends the sampling early.
    for (int i = 0; i < 50 && s.command("", nullptr); i++)
        least = std::min(least, d.thread_count());
    return least;
}

std::map<int, std::string> join_create_sequence(const std::string &log)
{
    std::map<int, std::string> seq;
    std::istringstream in(log);
    // Matching at the end of the line keeps "service 1" from matching "service 12".
    auto ends_with = [](const std::string &line, const std::string &tail) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (std::string line; std::getline(in, line);) {
        for (int id = 1; id <= 5; id++) {
            if (line.find(" WC[0] ") != npos &&
                ends_with(line, "wc_join_service: Joined service " + std::to_string(id)))
                seq[id] += 'J';
            // A service that joins, enters its loop and joins again gives "JCJ"; one with no such
            // line has no entry.
            if (ends_with(line, "[" + std::to_string(id) + "] L1: Entering evloopRun"))
                seq[id] += 'C';
        }
    }
    return seq;
}

bool alternates(const std::string &seq)
{
    for (size_t i = 0; i < seq.size(); i++)
        if (seq[i] != (i % 2 == 0 ? 'J' : 'C'))
            return false;
    return true;
}

std::string tail_of(const std::string &path)
{
    std::string s = read_file(path);
    return s.size() > 8192 ? s.substr(s.size() - 8192) : s;
}

void Console::SetUp()
{
    if (!isolated())
        GTEST_SKIP() << "needs root for private network and mount namespaces";
    WCT_SKIP_WITHOUT_SOCK_DIAG();   // every test here talks to the shell
}

void Console::start_all(std::vector<std::pair<std::string, std::string>> env,
                        std::map<std::string, std::string> plugins)
{
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.env = std::move(env);
    o.plugins = std::move(plugins);
    // Stored before the start, so TearDown can still find the daemon when an assertion below
    // fails. Such a failure returns from start_all only, not from the test that called it.
    d_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(d_->start());
    ASSERT_TRUE(wait_ready(*d_, {1, 2, 3, 4, 5})) << d_->cli({"services", "status"});
}

void Console::TearDown()
{
    // TearDown also runs after a skip in SetUp, when there is no daemon.
    if (!d_ || d_->pid() <= 0)
        return;
    // A daemon that has already ended gets no signal, but its exit status is still checked.
    if (d_->process().running())
        d_->signal(SIGTERM);
    int st = d_->wait_exit(30000);
    EXPECT_EQ(st, 0) << "orderly exit (and no leak under ASan); the daemon's standard error:\n"
                     << tail_of(d_->dir().file("stderr.txt"));
}

} // namespace wct
