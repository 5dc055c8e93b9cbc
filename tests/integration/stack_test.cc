// SPDX-License-Identifier: MIT
// The threads whose code is ours (the shell's accepting and session threads,
// the signal hand-off thread) run on bounded stacks with a guard page below,
// and the deepest paths they take fit with room to spare.
//
// A thread's stack is a fresh mapping whose pages become resident only when
// the thread first touches them, so the resident size of the mapping that
// holds a thread's stack pointer is the high-water mark of that stack (an
// upper bound: glibc may hand a cached stack of an ended thread of the same
// size to a new one, pages and all).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/daemon.h"
#include "support/run.h"
#include "support/shell_client.h"
#include "support/status.h"

namespace {

using wct::Daemon;
constexpr size_t npos = std::string::npos;

// Under ThreadSanitizer a thread's block also holds the sanitizer's own
// per-thread state (in its static TLS, which glibc puts at the top of the
// block, enlarged for it), so the touched part says nothing about the stack
// there: only the bound and the guard are checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif
#else
constexpr bool kTsan = false;
#endif

// The largest default stack glibc gives a thread is 8 MiB (the usual
// RLIMIT_STACK); a bounded one is well below.
constexpr unsigned long kBoundedKb = 1024;

struct Vma {
    unsigned long start = 0, end = 0;
    std::string perms, name;
    unsigned long size_kb = 0, rss_kb = 0;
};

std::vector<Vma> read_smaps(pid_t pid)
{
    std::vector<Vma> v;
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    while (std::getline(f, line)) {
        unsigned long a, b;
        char perms[8];
        char name[256] = "";
        if (sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %255s", &a, &b, perms, name) >= 3 &&
            line.find(':') > line.find(' ')) {
            v.push_back(Vma{a, b, perms, name, 0, 0});
            continue;
        }
        if (v.empty())
            continue;
        sscanf(line.c_str(), "Size: %lu kB", &v.back().size_kb);
        sscanf(line.c_str(), "Rss: %lu kB", &v.back().rss_kb);
    }
    return v;
}

// Stack pointers of the daemon's threads that are blocked in a system call
// (the seventh field of /proc/PID/task/TID/syscall after the number).
std::vector<unsigned long> blocked_stack_pointers(pid_t pid)
{
    std::vector<unsigned long> sps;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return sps;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/syscall");
        std::vector<std::string> fields;
        for (std::string w; f >> w;)
            fields.push_back(w);
        if (fields.size() == 9)  // number, six arguments, sp, pc
            sps.push_back(strtoul(fields[7].c_str(), nullptr, 16));
    }
    closedir(d);
    return sps;
}

struct StackUse {
    unsigned long size_kb, rss_kb;
    bool guard_below;  // an inaccessible mapping right below the stack
};

// The stacks of the daemon's blocked threads that are bounded (a mapping of
// at most kBoundedKb holding the stack pointer), the main thread's own
// growing stack aside.
std::vector<StackUse> bounded_stacks(pid_t pid)
{
    std::vector<StackUse> out;
    const std::vector<Vma> vmas = read_smaps(pid);
    for (unsigned long sp : blocked_stack_pointers(pid)) {
        for (size_t i = 0; i < vmas.size(); ++i) {
            const Vma &m = vmas[i];
            if (sp < m.start || sp >= m.end || m.size_kb > kBoundedKb || m.name == "[stack]")
                continue;
            const bool guard = i > 0 && vmas[i - 1].end == m.start && vmas[i - 1].perms == "---p";
            out.push_back(StackUse{m.size_kb, m.rss_kb, guard});
        }
    }
    return out;
}

// A raw shell connection in machine mode, kept open so that its session
// thread is still there when the stacks are read.
struct Session : wct::ShellClient {
    bool open() { return connect(7797) && machine(60000); }
    // Runs one command; true once its end marker arrived.
    bool command(const std::string &line) { return cmd(line, 60000).status != -1; }
};

TEST(Stacks, OurThreadsRunOnBoundedStacksThatTheDeepestPathsFit)
{
    if (!wct::isolated())
        GTEST_SKIP() << "needs root for private network and mount namespaces";
    if (wct::emulated_build())
        GTEST_SKIP() << "under emulation /proc/PID/maps and the threads' stack pointers are the "
                        "emulator's, not the daemon's";
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    // The exit handlers take a while, so the process is still there once
    // the signal thread has handled SIGTERM.
    o.plugins = wct::plugins_with_fault("slow_deinit", "libenergysvc.so");
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));

    // The deepest paths of a session: restart all joins and creates every
    // service thread from the handler; re-init all, the listings and help.
    Session s;
    ASSERT_TRUE(s.open());
    for (const char *cmd : {"services status", "services restart all", "services reinit all",
                            "services status", "help", "services help"})
        ASSERT_TRUE(s.command(cmd)) << cmd;
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5}));

    // The signal thread's path: the lookup of the thread, the log line, the
    // message to the main thread.
    const size_t mark = d.log().size();
    ASSERT_TRUE(d.signal(SIGTERM));
    ASSERT_NE(d.wait_log("Received SIGNAL 15 by service 0", 5000, mark), npos);

    const std::vector<StackUse> stacks = bounded_stacks(d.pid());
    // The accepting thread, this session's thread and the signal thread at
    // least.
    EXPECT_GE(stacks.size(), 3u);
    for (const StackUse &st : stacks) {
        printf("bounded stack: %lu KiB, %lu KiB touched, guard page below: %s\n", st.size_kb,
               st.rss_kb, st.guard_below ? "yes" : "no");
        EXPECT_TRUE(st.guard_below);
        if (!kTsan) {
            EXPECT_LE(st.rss_kb * 2, st.size_kb) << "less than half of the stack is left untouched";
        }
    }
    EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
