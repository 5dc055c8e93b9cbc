// SPDX-License-Identifier: MIT
// The machine forms of the console end to end: "services show" and
// "version" through wlcoord-cli -j, checked against their schema, beside
// their text forms for people.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/console.h"
#include "support/run.h"
#include "support/status.h"
#include "wlcoord/version.h"

namespace {

using wct::Daemon;
using wct::wait_ready;
using wct::npos;
using wct::kPrepareRestart;
using wct::cli_all;
using wct::python_on_json;
using wct::Console;

// The schema of "services show" as docs/console.md gives it, checked, and
// one line per service: id name enabled created initialised exited
// has-thread has-uptime creations last_failure.
const char kShowSummary[] =
    "top={'pid','version','health','init_done','main_thread_id','main_responding','driver',"
    "'services'}\n"
    "assert set(d)==top, set(d)\n"
    "assert set(d['driver'])=={'interface','handshake'}\n"
    "assert isinstance(d['driver']['handshake'],bool)\n"
    "print('pid',d['pid'],'health',d['health'],'init_done',d['init_done'],"
    "'handshake',d['driver']['handshake'],"
    "'main',d['main_thread_id']>0)\n"
    "keys={'id','name','enabled','created','initialised','exited','thread_id','responding',"
    "'uptime_s','creations','last_failure'}\n"
    "for s in d['services']:\n"
    "  assert set(s)==keys, set(s)\n"
    "  for k in ('enabled','created','initialised','exited'): assert isinstance(s[k],bool)\n"
    "  u=s['uptime_s']\n"
    "  assert u is None or (isinstance(u,int) and 0<=u<3600)\n"
    "  print(s['id'],s['name'],int(s['enabled']),int(s['created']),int(s['initialised']),"
    "int(s['exited']),int(s['thread_id']>0),int(u is not None),s['creations'],s['last_failure'])\n";

TEST_F(Console, ServicesShowAndVersionForPeopleAndMachines)
{
    // The P-MLO plug-in's entry fails: its failure line is what show reports.
    Daemon::Options o;
    o.config = Daemon::config_all_enabled();
    o.plugins = wct::plugins_with_fault("entry_fails", "libpmlo.so");
    d_ = std::make_unique<Daemon>(o);
    Daemon &d = *d_;
    ASSERT_TRUE(d.start());
    ASSERT_NE(d.wait_log("pmlo service init failed"), npos);
    ASSERT_TRUE(wait_ready(d, {2, 3, 4, 5}));
    const std::string pid = std::to_string(d.pid());

    std::string out;
    ASSERT_EQ(cli_all(d, {"-j", "services", "show"}, &out), 0) << out;
    std::string sum = python_on_json(out, kShowSummary);
    // No driver here: the handshake bit stays clear.
    std::regex want("pid " + pid + " health degraded init_done 60 handshake False main True\n"
                    "1 PMLO 1 1 0 1 1 1 1 wc_pmlo_service : [0-9]+ : pmlo service init failed\n"
                    "2 DETSCHED 1 1 1 0 1 1 1 None\n"
                    "3 ERP_SERVICE 1 1 1 0 1 1 1 None\n"
                    "4 ADMCTRL 1 1 1 0 1 1 1 None\n"
                    "5 ENERGYSVC 1 1 1 0 1 1 1 None\n");
    EXPECT_TRUE(std::regex_match(sum, want)) << sum << "\nfrom\n" << out;

    // A restart creates every thread again; the failure stays the last one.
    size_t mark = d.log().size();
    ASSERT_EQ(d.cli({"services", "restart", "all"}), kPrepareRestart);
    ASSERT_NE(d.wait_log("pmlo service init failed", 10000, mark), npos);
    ASSERT_TRUE(wait_ready(d, {2, 3, 4, 5}));
    ASSERT_EQ(cli_all(d, {"--json", "services", "show"}, &out), 0) << out;
    sum = python_on_json(out, kShowSummary);
    EXPECT_NE(sum.find("\n1 PMLO 1 1 0 1 1 1 2 wc_pmlo_service : "), npos) << sum;
    EXPECT_NE(sum.find("\n5 ENERGYSVC 1 1 1 0 1 1 2 None\n"), npos) << sum;

    // The text form: the same facts for people.
    ASSERT_EQ(cli_all(d, {"services", "show"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("wlcoord " WLCOORD_VERSION ", pid " + pid + "; driver wlan0: handshake not done; "
                        "init_done 0x003c\n", 0), 0u) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nPMLO +1 +y +y +n +y +[0-9]+ +[0-9]+ +2 +"
                                                  "wc_pmlo_service : [0-9]+ : pmlo service init failed\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nERP_SERVICE 3 +y +y +y +n +[0-9]+ +[0-9]+ +2 +-\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nhealth: degraded \\(degraded: PMLO \\(wc_pmlo_service : "
                                                  "[0-9]+ : pmlo service init failed\\); waiting for the "
                                                  "driver\\)\n$")))
        << out;

    // version, in both forms, and the client's own.
    ASSERT_EQ(cli_all(d, {"version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord " WLCOORD_VERSION " (pid " + pid + ")\n");
    ASSERT_EQ(cli_all(d, {"-j", "version"}, &out), 0);
    EXPECT_EQ(python_on_json(out, "print(sorted(d.items()))"),
              "[('name', 'wlcoord'), ('pid', " + pid + "), ('version', '" WLCOORD_VERSION "')]\n");
    ASSERT_EQ(cli_all(d, {"--version"}, &out), 0);
    EXPECT_EQ(out, "wlcoord-cli " WLCOORD_VERSION "\n");

    // A command without a machine form fails under -j, its text on stderr.
    EXPECT_EQ(cli_all(d, {"-j", "services", "status"}, &out), 1);
    EXPECT_NE(out.find("this command has no JSON form\n"), npos) << out;
}

} // namespace
