// SPDX-License-Identifier: MIT
// The real daemon: command line, process name, configuration read, bad
// configuration files, the exported symbol table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/emulator.h"
#include "support/daemon.h"
#include "support/run.h"

namespace {

using wct::Daemon;
// These tests run the wlcoord binary from outside and judge it by its exit status and its log; the
// last one only reads the symbols of the file. Arguments that end the daemon give status 1 with no
// signal sent. Where it keeps running, a test waits for "Entering evloopRun", checks the log,
// sends SIGTERM and expects status 0. lines_of serves the exact comparison of argument output, and
// adopted_daemon finds a daemon that has left the process the test started.
constexpr size_t npos = std::string::npos;

// Log lines without their time prefix: "MODULE[id] L<level>: text".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The second search starts just past the first space, so "a b WC[0] L1: x" yields "WC[0]
        // L1: x". With no space at all, npos + 1 wraps to 0 and the search finds nothing again;
        // such a line, like one with a single space, is dropped.
        size_t at = line.find(' ', line.find(' ') + 1);
        if (at != npos)
            out.push_back(line.substr(at + 1));
    }
    return out;
}

TEST(CommandLine, EndingArgumentsLogAndExitWithOne)
{
    const std::vector<std::string> usage = {
        "WC[0] L1: Usage: wlcoord [-d] [-C conf-file]",
        "WC[0] L1:        -d: Do NOT fork into the background: run in debug mode.",
        "WC[0] L1:        -C: Specify configuration file.",
        "WC[0] L1:        -h: Show usage.",
        "WC[0] L1:        -v: Show version information.",
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"-h"}, usage},
        {{"-v"}, {"WC[0] L1: Version: 12.2.2"}},
        {{"-x"}, {}},
        {{"-C"}, usage},
        // Parsing stops at the first ending argument: no detach before it.
        {{"-d", "-x"}, {}},
    };
    // An invalid argument gives one L0 line and then the five usage lines, six in all. The indexes
    // 2 and 4 are the places of "-x" and "-d -x" in the table, so a case inserted before either
    // must move them.
    cases[2].want.push_back("WC[0] L0: INVALID ARG: -x");
    cases[2].want.insert(cases[2].want.end(), usage.begin(), usage.end());
    cases[4].want = cases[2].want;

    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Daemon::Options o;
        o.use_args = true;
        o.args = c.args;
        o.env = {{"WCR_DBG_LEVELS", "1"},
                 {"LD_PRELOAD", wct::build_path("tests/integration/libcomm_shim.so")},
                 // Sanitizer builds: their runtime need not come first.
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        Daemon d(o);
        ASSERT_TRUE(d.start());
        // Asking for help or the version ends with 1 too, just as an invalid argument does.
        EXPECT_EQ(d.wait_exit(), 1);
        std::string err = wct::read_file(d.dir().file("stderr.txt"));
        // The name is set before the arguments are looked at.
        EXPECT_NE(err.find("comm=wlcoord_prog"), npos) << err;
        // The log comes before the "comm=" mark. If the mark is missing, find gives npos and
        // substr keeps the whole text, so the comparison below still runs and shows what was
        // logged.
        std::string log = err.substr(0, err.find("comm="));
        EXPECT_EQ(lines_of(log), c.want);
    }
}

TEST(Configuration, ValuesAreLoggedInOrder)
{
    Daemon::Options o;
    o.config = "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 0\n[energy]\nenable = 1\n"
               "[admctrl]\nenable = 0\n[detsched]\nenable = 0\n[erp]\nenable = 0\n";
    Daemon d(o);
    ASSERT_TRUE(d.start());
    // The bitmap is hexadecimal with bit n for service id n: 0x28 is bit 5 (energy) and bit 3
    // (ERP, which runs even with enable = 0).
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 28"), npos);
    const char *want[] = {
        "wc_main_read_config: config file interface len = 7",
        "wc_main_read_config: config file interface = wlan0",
        "wc_main_read_config: config PMLO Enable = 0",
        "wc_main_read_config: config Energysvc Enable = 1",
        "wc_main_read_config: config AdmCtrl Enable = 0",
        "wc_main_read_config: config detsched Enable = 0",
        "wc_main_read_config: config ERP service = 0",
    };
    size_t at = 0;
    for (const char *w : want) {
        // Each search starts where the previous line was found, so the lines must come in this
        // order. The text is a regular expression, hence the escaped brackets, and the "$" keeps a
        // value such as 1 from matching 10.
        at = d.wait_log(std::string("WC\\[0\\] L1: ") + w + "$", 1000, at);
        EXPECT_NE(at, npos) << w;
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Configuration, InterfaceNameCases)
{
    // The logged length is that of the value plus 2: 7 for wlan0, 14 for twelve characters, 2 for
    // an empty value. The name itself is cut to nine characters, which the "$" after "abcdefghi"
    // proves.
    struct Case {
        const char *what;
        std::string config;
        std::vector<std::string> want;
        bool no_enables;
    } cases[] = {
        {"twelve characters", "[main]\nNetlinkInterface = abcdefghijkl\n",
         {"config file interface len = 14", "config file interface = abcdefghi$"}, false},
        {"empty", "[main]\nNetlinkInterface =\n",
         {"config file interface len = 2", "No NL Interface configured"}, true},
        {"absent", "[main]\n", {"WC\\[0\\] L0: wc_main_read_config: No NL Interface configured"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon::Options o;
        o.config = c.config;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_NE(d.wait_log("Entering evloopRun"), npos);
        size_t at = 0;
        for (const auto &w : c.want) {
            at = d.wait_log(w, 1000, at);
            EXPECT_NE(at, npos) << w;
        }
        // This checks both ways: without an interface name no enable value may be logged, and with
        // one at least one must be.
        EXPECT_EQ(d.count_log("Enable = |ERP service = ") == 0, c.no_enables);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
}

TEST(Configuration, MissingFileRunsWithoutAPathSilently)
{
    Daemon::Options o;
    o.use_args = true;
    o.args = {"-C", "/nonexistent/wlcoord.conf"};
    Daemon d(o);
    ASSERT_TRUE(d.start());
    // Bitmap 8 is bit 3 alone: without a readable configuration only ERP runs.
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
    EXPECT_EQ(d.count_log("nonexistent"), 0);
    EXPECT_EQ(d.count_log("No NL Interface configured"), 1);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST(Configuration, MalformedFilesAreReportedWithFileAndLine)
{
    std::string junk;
    // The step is odd, so every 256 bytes run through all byte values, NUL and newline among them.
    // The junk is the same on each run but spans many lines, so its report is matched with any
    // line number.
    for (int i = 0; i < 4096; i++)
        junk.push_back((char)((i * 7919) & 0xff));
    struct Case {
        const char *what;
        std::string text;
        std::string report;  // a regex for the report's line
    } cases[] = {
        {"binary junk", "[main]\nNetlinkInterface = wlan0\n" + junk + "\n", "wlcoord.conf:[0-9]+:"},
        {"1 MiB line", "[main]\nNetlinkInterface = wlan0\n" + std::string(1 << 20, 'x') + "\n",
         "wlcoord.conf:3: (line longer|file larger)"},
        {"missing ]", "[main\nNetlinkInterface = wlan0\n", "wlcoord.conf:1:"},
        {"non-integer enable", "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = yes\n",
         "wlcoord.conf:4: .*not an integer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Daemon::Options o;
        o.config = c.text;
        Daemon d(o);
        ASSERT_TRUE(d.start());
        EXPECT_NE(d.wait_log(c.report), npos);
        // A malformed file is reported but does not stop the daemon, which still reaches its loop
        // and exits with 0.
        ASSERT_NE(d.wait_log("Entering evloopRun"), npos);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
}

TEST(Configuration, AFileThatIsNotRegularIsRefusedWithoutWaiting)
{
    // A FIFO nobody writes to would hold open() for ever.
    wct::TempDir tmp;
    std::string fifo = tmp.file("wlcoord.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, a directory and a character device. /dev/null opens at once and reads as empty, so
    // only a check of the file type can refuse it.
    for (const std::string &path : {fifo, tmp.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        Daemon::Options o;
        o.use_args = true;
        o.args = {"-C", path};
        Daemon d(o);
        ASSERT_TRUE(d.start());
        EXPECT_NE(d.wait_log("WC\\[0\\] L0: profile: cannot read " + path +
                             ": not a regular file; defaults apply\n"),
                  npos);
        ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap 8"), npos);
        EXPECT_EQ(d.count_log("No NL Interface configured"), 1);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
}

// The pid of a process of the daemon's name whose parent is this process
// (which has made itself the subreaper of its descendants), or -1.
pid_t adopted_daemon()
{
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    while (proc && found < 0) {
        struct dirent *e = readdir(proc);
        if (!e)
            break;
        std::string dir = std::string("/proc/") + e->d_name;
        // The kernel ends the name in comm with a newline, so the comparison includes it.
        if (wct::read_file(dir + "/comm") != "wlcoord_prog\n")
            continue;
        std::string stat = wct::read_file(dir + "/stat");
        // The name stands in parentheses and may itself hold spaces or a ")", so the fields are
        // counted from the last one.
        size_t close_paren = stat.rfind(')');
        int ppid = 0;
        // For "412 (wlcoord_prog) S 97 ..." the state S is skipped and ppid becomes 97. The
        // skipped field is not counted, so a result of 1 means that the parent's pid was read.
        if (close_paren != npos && sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) == 1 &&
            ppid == getpid())
            found = atoi(e->d_name);
    }
    if (proc)
        closedir(proc);
    return found;
}

TEST(CommandLine, DetachedDaemonReadsARelativeConfigurationPath)
{
    if (!wct::isolated())
        GTEST_SKIP() << "needs root for a private network namespace";
    if (wct::emulated_build())
        GTEST_SKIP() << "under emulation the kernel names the process after the emulator, not "
                        "after the daemon's program file, so the detached daemon is not found";
    // When the started process exits, its orphaned child goes to the nearest subreaper instead of
    // init. Both the parent check in adopted_daemon and the waitpid below depend on this, so it
    // must be set before the start.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    wct::TempDir tmp;
    tmp.write("wlcoord.conf", "[main]\nNetlinkInterface = wlan0\n[pmlo]\nenable = 0\n[energy]\n"
                              "enable = 1\n[admctrl]\nenable = 0\n[detsched]\nenable = 0\n");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The daemon inherits this directory, which is what makes the bare file name resolve.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    Daemon::Options o;
    o.use_args = true;
    o.args = {"-d", "-C", "wlcoord.conf"};
    Daemon d(o);
    // The result is kept and asserted only after the old directory is restored, since a failing
    // ASSERT returns at once and would leave later tests in the temporary directory.
    bool started = d.start();
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(started);
    // The process started returns once it has detached.
    ASSERT_EQ(d.wait_exit(), 0);
    ASSERT_NE(d.wait_log("Entering evloopRun, created service bitmap"), npos);
    // The process first started has been waited for by now, so the search cannot return it in
    // place of the detached one.
    pid_t daemon = adopted_daemon();
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(d.count_log("Entering evloopRun, created service bitmap 28"), 1);
    EXPECT_EQ(d.count_log("config Energysvc Enable = 1"), 1);
    EXPECT_EQ(d.count_log("profile: cannot open"), 0);
    // The signal goes to the pid just found, because d tracks the process that has already exited.
    kill(daemon, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(d.count_log("Leaving wc executive program"), 1);
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheExportedNames)
{
    std::string out;
    ASSERT_EQ(wct::run({"/usr/bin/nm", "-D", "--defined-only", wct::bin_path("wlcoord")}, &out), 0);
    std::set<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // nm prints the name last, so "0000 T sec_init" gives "sec_init".
        std::string name = line.substr(line.rfind(' ') + 1);
        // The C runtime's own marker of the stdio ABI is always there, and
        // on MIPS the linker's pointer to the debugger's map (__RLD_MAP).
        if (name != "_IO_stdin_used" && name != "__RLD_MAP")
            got.insert(name);
    }
    const std::set<std::string> want = {
        "wc_get_pid", "wc_main_init", "wc_main_service_deinit_handle", "wc_fatal_shutdown",
        "wc_pmlo_service", "wc_detsched_service", "wc_erp_service", "wc_admctrl_service",
        "wc_energy_service", "wc_create_service_thread", "wc_join_service", "wc_load_pmlo_lib",
        "wc_load_detsched_lib", "wc_load_admctrl_lib", "wc_load_energysvc_lib",
        "wc_load_erpservice_lib", "sec_init", "sec_deinit", "service_start", "service_stop",
        "wc_service_menu_init", "wc_add_to_wiphy_list", "wc_del_from_wiphy_list",
        "wc_get_wiphy_from_index", "wc_add_to_interface_list", "wc_del_from_interface_list",
        "wc_reset_wiphy_list", "wc_free_wiphy_band", "wc_map_snr_to_mcs", "wc_map_snr_to_phy_rate",
        "wc_get_band_from_freq", "wcs", "wc_app_name", "service_data", "wc_dbg_init_options",
        "pmlo_service_init", "detsched_service_init", "admctrl_service_init", "energy_service_init",
        "erp_service_init", "dl_pmlo", "dl_detsched", "dl_admctrl", "dl_energysvc", "dl_erpservice",
        "snr_to_mcs_table", "snr_to_phy_rate_table", "wc_mcs_to_per_table", "freq_to_channel_table",
    };
    // Set equality fails on a missing name and on an extra one alike, so whoever adds or drops an
    // export must change the list too.
    EXPECT_EQ(got, want);
}

} // namespace
