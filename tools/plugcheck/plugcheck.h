// SPDX-License-Identifier: MIT
// wlcoord-plugin-check: what its parts share. The tool runs the installed
// daemon, unchanged, with the simulated driver, in namespaces of its own,
// with the plug-in under test bind-mounted over the installed plug-in of
// its service, and puts that service through its life cycle (man page
// wlcoord-plugin-check(1), docs/plugins.md "Checking your plug-in").
//
// A host tool that runs for seconds: it uses the C++ standard library
// (libstdc++ is on every build machine), unlike wlcoord-cli, whose one-shot
// start-up time it would double.
#ifndef TOOLS_PLUGCHECK_PLUGCHECK_H
#define TOOLS_PLUGCHECK_PLUGCHECK_H

#include <stdint.h>

#include <string>
#include <vector>

namespace pc {

// The five services as the daemon knows them.
struct Service {
    uint32_t id;
    const char *module;   // log module and shell name, "PMLO"
    const char *section;  // its configuration section, "pmlo"
    const char *file;     // its plug-in in the daemon's plug-in folder
    const char *entry;    // the entry symbol
    const char *title;    // in "Failed to load <title> dynamic lib : ..."
};
extern const Service kServices[5];
// By module name or configuration section, in any case; null if none.
const Service *service_named(const char *name);

// Every bound the checks hold the plug-in to, in milliseconds.
struct Bounds {
    int start = 10000;        // from the daemon's start to the service in its loop
    int deinit = 2000;        // from the driver's loss to the service's deinit report
    int ready = 5000;         // from the driver's return (or a restart) to ready again
    int restart = 10000;      // for `services restart all` to answer
    int callback = 1000;      // the longest a callback may run (WCR_LIVENESS_MS)
    int stop = 10000;         // from SIGTERM to the daemon's end
    int period = 250;         // WCR_PLUGIN_PERIOD_MS: the service's periodic work runs
    long rss_slack_kb = 256;  // resident memory may grow by this much over the cycles
};

enum class Verdict { Pending, Pass, Fail, Skip };
const char *verdict_name(Verdict v);

struct Check {
    std::string name;  // "loads", "starts", ...
    Verdict verdict = Verdict::Pending;
    std::string reason;
};

// Monotonic milliseconds.
int64_t now_ms();
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool read_file(const std::string &path, std::string *out, size_t max = 64u << 20);
bool write_file(const std::string &path, const std::string &text);

}  // namespace pc

#endif
