// SPDX-License-Identifier: MIT
// The checks, in the order they run, each with its verdict and reason.
#ifndef TOOLS_PLUGCHECK_CHECKS_H
#define TOOLS_PLUGCHECK_CHECKS_H

#include <string>
#include <vector>

#include "elf.h"
#include "plugcheck.h"
#include "run.h"

namespace pc {

enum Row { kLoads, kStarts, kCycle, kRestart, kResources, kResponsive, kCrash, kSanitizer, kRows };

struct Report {
    std::vector<Check> checks;  // kRows, the sanitizer's only when it applies
    Report();
    Check &operator[](Row r) { return checks[r]; }
    // Every check still pending is skipped for `why`.
    void skip_rest(const std::string &why);
    bool passed() const;
};

// The load check's part that needs no daemon: the file exports the entry
// of `svc` and is built for the daemon's machine. False with the reason in
// the loads row (the rest skipped).
bool check_file(const ElfInfo &plugin, const ElfInfo &daemon, const Service &svc, Report *r);

// Puts the service through start-up, `cycles` driver losses and returns,
// `cycles` restarts and the shutdown, on a daemon Run::start has started.
// `sanitizer` names the sanitizer build that runs ("ASan", "TSan"), or null.
void check_run(Run &run, const ElfInfo &plugin, const Service &svc, const Bounds &b, int cycles,
               const char *sanitizer, Report *r);

}  // namespace pc

#endif
