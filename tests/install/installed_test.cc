// SPDX-License-Identifier: MIT
// The installed tree (stage.sh: DESTDIR install, the example plug-in built
// against it alone) runs: the staged daemon, with its own libwcplat and
// sample plug-ins and the example in place of the P-MLO sample, brings
// every service to ready, and the example's entry runs on the P-MLO thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/emulator.h"
#include "support/daemon.h"
#include "support/run.h"
#include "support/status.h"

namespace {

using wct::Daemon;

const std::string stage_prefix = WCT_STAGE_PREFIX;
const std::string stage_plugins = WCT_STAGE_PLUGIN_DIR;
const std::string example_dir = WCT_STAGE_EXAMPLE;
constexpr size_t npos = std::string::npos;

// The parameter names one build of the example plug-in and is also its directory under
// example_dir. A skip in SetUp keeps the test body from running.
class Installed : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        if (wct::emulated_build())
            GTEST_SKIP() << "cross build: stage.sh builds the example plug-in with the build "
                            "machine's compiler";
    }
};

TEST_P(Installed, ExamplePluginRunsInTheInstalledDaemon)
{
    const std::string example = example_dir + "/" + GetParam() + "/libpmlo.so";
    // Only the clang build may be absent. For "cmake" or "make" a missing library is not skipped,
    // so the test goes on and fails.
    if (std::string(GetParam()) == "make-clang" && access(example.c_str(), F_OK) != 0)
        GTEST_SKIP() << "clang is not installed: stage.sh built no example with it";
    wct::Process drv;
    ASSERT_TRUE(drv.start({stage_prefix + "/bin/wlcoord-drvsim", "wlan0"}));
    // The simulator has to be listening before the daemon starts, since the daemon is expected to
    // reach ready against it.
    ASSERT_NE(drv.wait_output("drvsim: listening on"), npos);

    Daemon::Options o;
    o.program = stage_prefix + "/sbin/wlcoord";
    o.config = Daemon::config_all_enabled("wlan0");
    for (const char *f : wct::kSamplePlugins)
        o.plugins[f] = stage_plugins + f;
    // Set after the loop, because an entry the loop made under the same key would otherwise
    // replace the example.
    o.plugins["libpmlo.so"] = example;
    Daemon d(o);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wct::wait_ready(d, {1, 2, 3, 4, 5})) << d.log();

    // The example's entry ran on the P-MLO service's own thread.
    wct::Status s = wct::status(d);
    std::smatch m;
    // The match results point into this string, so it must be a named copy that outlives m.
    std::string log = d.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("PMLO\\[1\\] L1: example: entry of service 1 "
                                                     "on thread ([0-9]+) \\(SDK [0-9.]+\\)")))
        << log;
    // Group 1 is the thread id the example logged; it must equal the one in the status row of
    // service 1.
    EXPECT_EQ((unsigned)std::stoul(m[1]), s.rows[1].tid);

    // The staged daemon runs on the staged platform library.
    std::string maps = wct::read_file("/proc/" + std::to_string(d.pid()) + "/maps");
    // The maps file exists only while the process lives, so it is read before SIGTERM.
    EXPECT_NE(maps.find(stage_prefix + "/lib"), npos);
    EXPECT_NE(maps.find("libwcplat.so.1"), npos);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.wait_log("example: exit", 1000), npos);
}

INSTANTIATE_TEST_SUITE_P(Built, Installed, ::testing::Values("cmake", "make", "make-clang"),
                         [](const auto &i) {
                             // Copied to std::string because == on two const char pointers would
                             // compare addresses. Test names may not contain a dash, so
                             // "make-clang" becomes "WithPkgConfigAndClang".
                             std::string p = i.param;
                             return p == "cmake" ? "WithCMakePackage"
                                    : p == "make" ? "WithPkgConfig"
                                                  : "WithPkgConfigAndClang";
                         });

// Uses no fixture, so it runs even where the tests above are skipped.
TEST(InstalledVersion, OneVersionForDaemonSdkAndPackages)
{
    std::string out;
    wct::TempDir dir;
    int st = wct::run({stage_prefix + "/sbin/wlcoord", "-v"}, &out, 10000,
                      {{"WCR_DBG_FILE", dir.file("log")}});
    EXPECT_EQ(st, 1);
    // The version goes to the log file, and -v ends with status 1. The closing newline makes the
    // match exact: 1.2 would not pass for 1.20.
    EXPECT_NE(wct::read_file(dir.file("log")).find("WC[0] L1: Version: " WCT_VERSION "\n"), npos);
    EXPECT_NE(wct::read_file(WCT_STAGE_LIBDIR "/pkgconfig/wlcoord-plugin.pc")
                  .find("\nVersion: " WCT_VERSION "\n"),
              npos);
    EXPECT_NE(wct::read_file(WCT_STAGE_LIBDIR "/cmake/wlcoord/wlcoordConfig.cmake")
                  .find("set(WLCOORD_VERSION \"" WCT_VERSION "\")"),
              npos);
}

} // namespace
