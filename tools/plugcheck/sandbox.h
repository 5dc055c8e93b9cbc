// SPDX-License-Identifier: MIT
// Where the installed programs are, and the private namespaces the check
// runs them in.
#ifndef TOOLS_PLUGCHECK_SANDBOX_H
#define TOOLS_PLUGCHECK_SANDBOX_H

#include <string>

namespace pc {

struct Install {
    std::string daemon;      // the daemon to run
    std::string drvsim;      // the simulated driver
    std::string plugin_dir;  // the folder the daemon loads its plug-ins from (built in)
    // For a tool installed below a staging root (DESTDIR): that root's copy
    // of the plug-in folder, put over plugin_dir for the run; else "".
    std::string staged_plugin_dir;
};

// Finds the programs installed beside this one; `sanitizer` "asan" or
// "tsan" takes the daemon of that sanitizer build (a DESTDIR install rooted
// at <libdir>/wlcoord/<sanitizer>), null the packaged one.
bool locate(const char *sanitizer, Install *out, std::string *err);

// Moves this process, while it has a single thread, into mount and network
// namespaces of its own (as root, else inside a user namespace where the
// system allows one), with mounts private and loopback up.
bool enter_namespaces(std::string *err);

// Bind-mounts `src` over `dst`, read-only, in this mount namespace.
bool bind_over(const std::string &src, const std::string &dst, std::string *err);

}  // namespace pc

#endif
