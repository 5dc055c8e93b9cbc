// SPDX-License-Identifier: MIT
// Crash reports of the real daemon: a fault in a plug-in's timer callback,
// a stack overflow on a service thread and a fault signal sent to the main
// thread each leave one level-0 line in every sink (standard error, the
// log file, a real syslog listener), naming the signal, the thread and the
// object and offset of the program counter, and the daemon then dies by
// that signal, as a service manager expects.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/run.h"

namespace {

using wct::Daemon;
constexpr size_t npos = std::string::npos;

class Crash : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        // No core files from the daemons these tests kill.
        rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

// A datagram socket in the place of /dev/log, read as a syslog daemon
// reads it: at once, so that its queue never fills.
class SyslogListener {
public:
    explicit SyslogListener(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        stop_ = eventfd(0, EFD_CLOEXEC);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (fd_ < 0 || stop_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        reader_ = std::thread([this] { read_all(); });
    }
    ~SyslogListener()
    {
        uint64_t one = 1;
        if (reader_.joinable() && write(stop_, &one, sizeof one) == (ssize_t)sizeof one)
            reader_.join();
        close(fd_);
        close(stop_);
    }
    bool ok() const { return reader_.joinable(); }
    // The datagrams that arrived so far, once one holds `text` or the
    // deadline has passed.
    std::vector<std::string> wait_for(const std::string &text)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::seconds(5), [&] {
            for (const std::string &d : got_)
                if (d.find(text) != std::string::npos)
                    return true;
            return false;
        });
        return got_;
    }

private:
    void read_all()
    {
        char buf[2048];
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN)) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard<std::mutex> g(mu_);
                got_.emplace_back(buf, (size_t)n);
                cv_.notify_all();
            }
        }
    }

    int fd_ = -1, stop_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

// Where `symbol` lies in the file `so`: [start, end) from its dynamic
// symbol table.
bool symbol_range(const std::string &so, const std::string &symbol, unsigned long *start,
                  unsigned long *end)
{
    std::string out;
    if (wct::run({"/usr/bin/nm", "-D", "--defined-only", "-S", so}, &out) != 0)
        return false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string addr, size, type, name;
        if (w >> addr >> size >> type >> name && name == symbol) {
            *start = std::stoul(addr, nullptr, 16);
            *end = *start + std::stoul(size, nullptr, 16);
            return true;
        }
    }
    return false;
}

// Seconds of the day of a line's "YYYY-MM-DD HH:MM:SS.mmm" stamp.
int stamp_seconds(const std::string &line)
{
    return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
           std::stoi(line.substr(17, 2));
}

TEST_F(Crash, AFaultIsReportedInEverySinkAndEndsTheDaemonByItsSignal)
{
    struct Case {
        const char *what;
        const char *fault;   // fault plug-in in PMLO's place, or none
        int send;            // signal sent to the main thread once it runs, or 0
        int sig;             // the daemon's death
        std::string report;  // after "L0: crash: "
        bool at_site;        // the pc is in the plug-in's fault_crash_site
    } cases[] = {
        {"null pointer in a plug-in's timer", "segv", 0, SIGSEGV,
         "SIGSEGV at address 0x0 in service 1 \\(PMLO\\), pc libpmlo\\.so\\+0x([0-9a-f]+)", true},
        {"stack overflow on a service thread", "overflow", 0, SIGSEGV,
         "SIGSEGV at address 0x[0-9a-f]+ \\(stack overflow\\) in service 1 \\(PMLO\\), pc "
         "[^ +]+\\+0x[0-9a-f]+",
         false},
        {"SIGBUS sent to the main thread", nullptr, SIGBUS, SIGBUS,
         "SIGBUS sent by pid " + std::to_string(getpid()) + " in main, pc [^ +]+\\+0x[0-9a-f]+",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wct::TempDir tmp;
        SyslogListener syslog(tmp.file("log"));
        ASSERT_TRUE(syslog.ok());
        Daemon::Options o;
        o.config = Daemon::config_all_enabled();
        if (c.fault)
            o.plugins = wct::plugins_with_fault(c.fault, "libpmlo.so");
        // Not UTC, so that the report's own local time is put to the test.
        o.env = {{"WCR_DBG_SYSLOG", "1"},
                 {"WCR_DBG_SYSLOG_SOCKET", tmp.file("log")},
                 {"TZ", "WCT-5:30"}};
        Daemon d(o);
        ASSERT_TRUE(d.start());
        if (c.send) {
            ASSERT_NE(d.wait_log("Entering evloopRun"), npos);
            ASSERT_EQ(syscall(SYS_tgkill, d.pid(), d.pid(), c.send), 0);
        }
        EXPECT_EQ(d.wait_exit(), 128 + c.sig) << "killed by the signal, as without the report";

        const std::string log = d.log();
        const std::regex line_re(
            "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) [A-Z_]+\\[[0-5]\\] "
            "L0: crash: " +
            c.report + "\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, line_re))
            << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        EXPECT_EQ(d.count_log("L0: crash: "), 1);
        // Stamped in the daemon's local time, as the line before it.
        const size_t at = (size_t)m.position(0);
        const size_t prev = log.rfind('\n', at - 1);
        ASSERT_NE(prev, npos);
        const std::string before = log.substr(log.rfind('\n', prev - 1) + 1, 23);
        const int gap = (stamp_seconds(m.str(1)) - stamp_seconds(before) + 86400) % 86400;
        EXPECT_LE(gap, 5) << before << " then " << m.str(1);
        if (stamp_seconds(m.str(1)) >= stamp_seconds(before)) {  // not across midnight
            EXPECT_EQ(m.str(1).substr(0, 10), before.substr(0, 10));
        }

        const std::string body = m.str(0).substr(24, m.length(0) - 25);
        EXPECT_NE(wct::read_file(d.dir().file("stderr.txt")).find(m.str(0)), npos);
        int in_syslog = 0;
        const std::regex dgram_re("<27>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d wlcoord\\[" +
                                  std::to_string(d.pid()) + "\\]: ");
        for (const std::string &g : syslog.wait_for(body))
            if (g.find(body) != npos) {
                ++in_syslog;
                EXPECT_TRUE(std::regex_search(g, dgram_re)) << g;
            }
        EXPECT_EQ(in_syslog, 1) << body;

        if (c.at_site) {
            unsigned long lo = 0, hi = 0;
            ASSERT_TRUE(symbol_range(
                wct::build_path(std::string("tests/plugins/") + c.fault + "/libpmlo.so"),
                "fault_crash_site", &lo, &hi));
            const unsigned long off = std::stoul(m.str(2), nullptr, 16);
            EXPECT_GE(off, lo);
            EXPECT_LT(off, hi) << "addr2line would name another function";
        }
    }
}

}  // namespace
