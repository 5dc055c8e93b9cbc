// SPDX-License-Identifier: MIT
// The operator console of a real daemon, for the tests that drive it
// (tests/integration/console_*test.cc, tests/cli/cli_daemon_test.cc): raw
// shell sessions, wlcoord-cli with its standard error, counts and orders
// of log lines, and the fixture that starts the daemon and checks that it
// exits in order.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/daemon.h"
#include "support/shell_client.h"

namespace wct {

constexpr size_t npos = std::string::npos;
// The shell's TCP port, the default one.
constexpr int kShellPort = 7797;
// What "services restart all" prints.
extern const char kPrepareRestart[];

// Restarts a soak makes: WCR_SOAK, else 1000.
int soak_cycles();

// The ids of the threads of process `pid`.
std::set<unsigned> tasks_of(pid_t pid);

// How often `needle` occurs in `text`, without overlaps.
size_t count_of(const std::string &text, const std::string &needle);

// Each needle found after the previous one; the first one missing, or "".
std::string missing_in_order(const std::string &text, const std::vector<std::string> &needles);

// A raw connection to the shell, as nc or a hand-written client would use,
// closed at once when it goes (without waiting for the shell's side).
struct Session : ShellClient {
    ~Session() { abort(); }
    bool open(const std::string &addr = "127.0.0.1") { return connect(kShellPort, addr); }
};

// wlcoord-cli on the socket of `d`, with its standard error in the same
// text.
int cli_all(Daemon &d, const std::vector<std::string> &words, std::string *out);

// Waits until `probe()` is at most `want`, each look paced by a round trip
// on a session held open (a closed session's thread ends just after its
// socket closes).
template <typename F> int settle_to(F probe, Session &s, int want, int timeout_ms = 10000)
{
    int64_t deadline = now_ms() + timeout_ms;
    int n = probe();
    while (n > want && now_ms() < deadline) {
        if (!s.command("", nullptr))
            break;
        n = probe();
    }
    return n;
}

// The daemon's thread count with no closed session's thread left: the
// least of a few looks, each after a round trip on a held session.
int quiet_threads(Daemon &d, Session &s);

// Per service, the order of its joins (J) and creations (C) in `log`. A
// creation is told by the new thread's own first loop line, not by the
// creator's "... service created!": the creator logs that once
// pthread_create has returned, and on a loaded machine the thread may have
// run, been told to exit and been joined by then. The thread's own line is
// written before it ends, so before any join of it returns.
std::map<int, std::string> join_create_sequence(const std::string &log);

// Joins and creations alternate, beginning with a join: no thread joined
// twice, none created over one that was not joined.
bool alternates(const std::string &seq);

// The last few KiB of a file (a daemon's standard error, for a report).
std::string tail_of(const std::string &path);

// Skips without root (private namespaces) or without a way to tell who
// connects to the shell; the daemon of start_all, if any, must end with
// status 0 at the end of the test.
class Console : public ::testing::Test {
protected:
    void SetUp() override;
    // All five sample services, ready.
    void start_all(std::vector<std::pair<std::string, std::string>> env = {},
                   std::map<std::string, std::string> plugins = {});
    void TearDown() override;
    std::unique_ptr<Daemon> d_;
};

} // namespace wct
