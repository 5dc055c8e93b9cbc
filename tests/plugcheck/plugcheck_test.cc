// SPDX-License-Identifier: MIT
// wlcoord-plugin-check as installed (the staged install of tests/install),
// run against the staged daemon: the samples and the example built against
// the staged SDK pass every check; each faulty plug-in of faulty.c fails
// exactly the check its fault belongs to, for the reason it should; what
// the tool cannot check it refuses with a reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/files.h"
#include "support/process.h"
#include "support/run.h"

namespace {

const std::string kTool = WCT_STAGE_PREFIX "/bin/wlcoord-plugin-check";
const std::string kStagedPlugins = WCT_STAGE_PLUGIN_DIR;
const std::string kFaulty = WCT_FAULTY_DIR;
constexpr int kCycles = 2;  // enough to tell a leak per round from a warm-up
const char *const kRows[] = {"loads",     "starts",         "deinit/reinit", "restart all",
                             "resources", "responsiveness", "no crash"};

struct Row {
    std::string name, verdict, reason;
};

struct Result {
    int status = -1;
    std::string out, err;
    std::string passed, service, daemon;  // from the JSON
    std::vector<Row> rows;
    const Row *row(const std::string &name) const
    {
        for (const Row &r : rows)
            if (r.name == name)
                return &r;
        return nullptr;
    }
    std::string table() const { return out + err; }
};

// Runs the tool with `args` (-j added), its run's folder in a temporary
// one of the test's; the JSON read by Python's parser.
Result check(std::vector<std::string> args, uid_t uid = 0)
{
    wct::TempDir tmp("wct-plugcheck.");
    // Its own, also for a run as another user: in a user namespace the
    // daemon serves its shell socket only below folders it owns.
    if (uid != 0 && chown(tmp.path().c_str(), uid, uid) != 0)
        return Result{};
    args.insert(args.begin(), {kTool, "-j"});
    // Another user's run starts the staged tool where it lies (it finds
    // the daemon beside itself), through setpriv.
    if (uid != 0)
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"});
    wct::Process p;
    wct::Process::Options o;
    o.env = {{"TMPDIR", tmp.path()}};
    o.stderr_pipe = true;
    Result r;
    if (!p.start(args, o))
        return r;
    p.close_stdin();
    r.status = p.wait_exit(120000);
    if (r.status == -1)
        p.kill(SIGKILL);
    r.out = p.output();
    r.err = p.error();
    std::string lines = wct::python_on_json(
        r.out,
        "print(d['passed'], d['service'], d['daemon'])\n"
        "for c in d['checks']: print(c['name'] + '\\t' + c['verdict'] + '\\t' + c['reason'])");
    std::smatch m;
    std::regex head("^(True|False) (\\S+) (\\S+)\n");
    if (std::regex_search(lines, m, head)) {
        r.passed = m[1];
        r.service = m[2];
        r.daemon = m[3];
    }
    std::regex row("([^\t\n]+)\t([^\t\n]+)\t([^\n]*)\n");
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), row);
         it != std::sregex_iterator(); ++it)
        r.rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
    return r;
}

class PluginCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the tool runs the daemon in namespaces of its own";
        if (wct::emulated_build())
            GTEST_SKIP() << "cross build: namespaces and bind mounts of the emulated target";
    }
};

// --- the samples and the example pass ---------------------------------

struct Good {
    const char *file;     // a plug-in to check
    const char *service;  // what the tool takes it for
};

void PrintTo(const Good &g, std::ostream *os) { *os << g.file; }

class GoodPlugin : public PluginCheck, public ::testing::WithParamInterface<Good> {};

TEST_P(GoodPlugin, PassesEveryCheck)
{
    Result r = check({"--cycles", std::to_string(kCycles), GetParam().file});
    EXPECT_EQ(r.status, 0) << r.table();
    EXPECT_EQ(r.passed, "True");
    EXPECT_EQ(r.service, GetParam().service);
    // A sanitizer build of the daemon adds the sanitizer's row.
    ASSERT_EQ(r.rows.size(), std::size(kRows) + (WCT_SANITIZED ? 1 : 0)) << r.table();
    for (size_t i = 0; i < r.rows.size(); i++) {
        EXPECT_EQ(r.rows[i].name, i < std::size(kRows) ? kRows[i] : "sanitizer");
        EXPECT_EQ(r.rows[i].verdict, "PASS") << r.rows[i].name << ": " << r.rows[i].reason;
    }
}

const std::string kPmlo = kStagedPlugins + "libpmlo.so",
                  kDetsched = kStagedPlugins + "libdetsched.so",
                  kErp = kStagedPlugins + "liberpservice.so",
                  kAdm = kStagedPlugins + "libadmctrl.so",
                  kEnergy = kStagedPlugins + "libenergysvc.so",
                  kExample = WCT_STAGE_EXAMPLE "/cmake/libpmlo.so";

INSTANTIATE_TEST_SUITE_P(
    Samples, GoodPlugin,
    ::testing::Values(Good{kPmlo.c_str(), "PMLO"}, Good{kDetsched.c_str(), "DETSCHED"},
                      Good{kErp.c_str(), "ERP_SERVICE"}, Good{kAdm.c_str(), "ADMCTRL"},
                      Good{kEnergy.c_str(), "ENERGYSVC"}, Good{kExample.c_str(), "PMLO"}),
    [](const auto &i) {
        std::string s = i.param.service;
        return i.index == 5 ? std::string("ExampleBuiltAgainstTheSdk") : s;
    });

// --- each fault is caught by its own check -----------------------------

struct Fault {
    const char *name;   // folder of faulty.c's case
    const char *file;   // its plug-in file
    const char *check;  // the one check that fails
    const char *why;    // what its reason says (a regular expression)
};

const Fault kFaults[] = {
    {"deinit_hangs", "libpmlo.so", "deinit/reinit",
     "driver loss 1 of 2: PMLO did not report its deinit within 2000 ms: its deinit handler has "
     "not returned \\(its thread in pause\\)"},
    {"leaks_fd", "libenergysvc.so", "resources",
     "over 2 driver losses: descriptors [0-9]+ -> [0-9]+ \\(\\+2 /dev/null, 1 per round\\)"},
    // A timer is no descriptor: it shows as its loop's wake-ups.
    {"leaks_timer", "libpmlo.so", "resources",
     "over 2 driver losses: its loop woke [0-9.]+ times a second, then [0-9.]+ \\(a timer left "
     "behind each round\\?\\)"},
    {"timer_blocks", "libadmctrl.so", "responsiveness",
     "a callback of ADMCTRL ran longer than 1000 ms without a control message to answer \\(its "
     "thread in read\\)"},
    // The daemon's crash report, and the line of the plug-in where it
    // faulted (the test plug-ins have their debugging information); in a
    // sanitizer build the sanitizer's report of the store.
    {"null_reinit", "libpmlo.so", "no crash",
     WCT_SANITIZED
         ? "during driver loss 1 of 2.*(SEGV|null pointer)"
         : "^killed by SIGSEGV during driver loss 1 of 2; its crash report: \"crash: "
           "SIGSEGV at address 0x0 in service 1 \\(PMLO\\), pc libpmlo.so\\+0x[0-9a-f]+\" "
           "\\(faulty_reinit at .*faulty.c:[0-9]+\\)$"},
    {"unresolved", "liberpservice.so", "loads",
     "liberpservice.so: undefined symbol: faulty_no_such_call\"; nothing in the daemon"},
    {"entry_fails", "libdetsched.so", "starts",
     "its entry detsched_service_init did not return 0; the daemon: \"wc_detsched_service : "
     "[0-9]+ : detsched service init failed\"; the service's last level-0 line before: "
     "\"faulty: entry of service 2 returns -1 on purpose\""},
    {"missing_lib", "libpmlo.so", "loads",
     "it needs libwcpc_gone.so \\(DT_NEEDED\\), which the daemon's loader does not find"},
    // The line of the daemon's liveness watch, quoted.
    {"standin_liveness", "libadmctrl.so", "responsiveness",
     "during the steady watch a callback of ADMCTRL .*; the daemon: \"liveness: service 4 "
     "\\(ADMCTRL\\) has not answered for 1000 ms\""},
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class FaultyPlugin : public PluginCheck, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultyPlugin, FailsItsOwnCheckAlone)
{
    const Fault &f = GetParam();
    Result r = check({"--cycles", std::to_string(kCycles), kFaulty + "/" + f.name + "/" + f.file});
    EXPECT_EQ(r.status, 1) << r.table();
    EXPECT_EQ(r.passed, "False");
    const Row *row = r.row(f.check);
    ASSERT_NE(row, nullptr) << r.table();
    EXPECT_EQ(row->verdict, "FAIL") << r.table();
    EXPECT_TRUE(std::regex_search(row->reason, std::regex(f.why))) << row->reason;
    for (const Row &o : r.rows) {
        if (o.name != f.check) {
            EXPECT_NE(o.verdict, "FAIL") << o.name << ": " << o.reason;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyPlugin, ::testing::ValuesIn(kFaults),
                         [](const auto &i) { return std::string(i.param.name); });

// --- which service, and what it refuses --------------------------------

TEST_F(PluginCheck, TwoEntriesNeedTheServiceNamed)
{
    std::string both = kFaulty + "/two_entries/libpmlo.so";
    Result r = check({both});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("exports the entries of PMLO, ENERGYSVC: choose one with --service NAME"),
              std::string::npos)
        << r.err;
    r = check({"--cycles", "1", "--service", "energy", both});
    EXPECT_EQ(r.status, 0) << r.table();
    EXPECT_EQ(r.service, "ENERGYSVC");
}

// A plug-in built for another machine, as the target's build of an OpenWrt
// author would be: the same file with another e_machine.
std::string foreign_copy(const wct::TempDir &dir)
{
    std::string image = wct::read_file(kPmlo);
    if (image.size() < 20)
        return "";
    image[18] = 8;  // EM_MIPS, in either byte order's low byte
    image[19] = 0;
    return dir.write("libpmlo.so", image) ? dir.file("libpmlo.so") : "";
}

const char *const kOtherSanitizer[2] = {
    std::string(WCT_SANITIZER_ROOT) == "asan" ? "--tsan" : "--asan",
    std::string(WCT_SANITIZER_ROOT) == "asan" ? "no TSan build of the daemon at "
                                              : "no ASan build of the daemon at "};

TEST_F(PluginCheck, RefusesWhatItCannotCheck)
{
    wct::TempDir dir;
    ASSERT_TRUE(dir.write("notes.txt", "not a plug-in\n"));
    std::string foreign = foreign_copy(dir);
    ASSERT_FALSE(foreign.empty());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *loads;  // the loads row's reason (status 1), else the error's text
    } cases[] = {
        {{}, 2, "no plug-in given"},
        {{"--cycles", "0", kPmlo}, 2, "--cycles 0: not a number from 1 to 10000"},
        {{"--service", "WIFI", kPmlo}, 2, "--service WIFI: no such service"},
        {{dir.file("missing.so")}, 2, "missing.so: No such file or directory"},
        // The other sanitizer than RunsTheSanitizerBuildBesideIt installs.
        {{kOtherSanitizer[0], kPmlo}, 2, kOtherSanitizer[1]},
        {{dir.file("notes.txt")}, 1, "not an ELF file"},
        {{kFaulty + "/gone/libwcpc_gone.so"},
         1,
         "it exports none of the entries pmlo_service_init"},
        {{foreign}, 1, "it is built for MIPS, "},
    };
    for (const Case &c : cases) {
        Result r = check(c.args);
        EXPECT_EQ(r.status, c.status) << r.table();
        if (c.status == 2) {
            EXPECT_NE(r.err.find(c.loads), std::string::npos) << r.err;
            continue;
        }
        const Row *loads = r.row("loads");
        ASSERT_NE(loads, nullptr) << r.table();
        EXPECT_EQ(loads->verdict, "FAIL");
        EXPECT_NE(loads->reason.find(c.loads), std::string::npos) << loads->reason;
        for (const Row &o : r.rows) {
            if (o.name != "loads") {
                EXPECT_EQ(o.verdict, "SKIP") << o.name;
            }
        }
    }
}

// --asan and --tsan run the daemon of a sanitizer build installed as a
// root of its own below <libdir>/wlcoord/: here this build's runtime
// component (in the sanitizer builds the real thing; in a plain build it
// shows how the option finds and runs that daemon).
TEST_F(PluginCheck, RunsTheSanitizerBuildBesideIt)
{
    const std::string which = WCT_SANITIZER_ROOT;
    const std::string root = WCT_STAGE_LIBDIR "/wlcoord/" + which;
    std::string out;
    ASSERT_EQ(wct::run({WCT_CMAKE, "--install", WCT_BUILD_DIR, "--component", "runtime"}, &out,
                       60000, {{"DESTDIR", root}}, true),
              0)
        << out;
    Result r = check({"--" + which, "--cycles", "1", kPmlo});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    EXPECT_EQ(r.status, 0) << r.table();
    EXPECT_EQ(r.daemon, root + WCT_SBINDIR "/wlcoord");
    ASSERT_FALSE(r.rows.empty()) << r.table();
    EXPECT_EQ(r.rows.back().name, "sanitizer");
    EXPECT_EQ(r.rows.back().verdict, "PASS") << r.rows.back().reason;
    EXPECT_EQ(r.rows.back().reason,
              "no report from " + std::string(which == "asan" ? "ASan" : "TSan"));
}

// Without root it needs a user namespace; where the system refuses one it
// says so.
TEST_F(PluginCheck, WithoutRootInAUserNamespaceOrSaysWhy)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv (util-linux) to run the tool as another user";
    Result r = check({"--cycles", "1", kPmlo}, 65534);
    if (r.err.find("no daemon at") != std::string::npos)
        GTEST_SKIP() << "the staged install is out of reach of uid 65534: " << r.err;
    if (r.status == 2) {
        EXPECT_NE(r.err.find("needs root, or user namespaces"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.table();
    }
}

}  // namespace
