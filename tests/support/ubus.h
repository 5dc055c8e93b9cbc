// SPDX-License-Identifier: MIT
// A ubusd of a test's own (its socket in a folder of the test), the ubus
// client on it, and the smallest object (wct-ubus-object). The programs
// are those the build found (scripts/vendor.sh installs them); where one
// is missing, as in a cross build, `missing()` says which and the tests
// that need the bus skip.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace wct {

class Bus {
public:
    Bus();
    ~Bus();

    // Why the bus cannot run here ("" when it can).
    static std::string missing();
    // The ubus client's path.
    static std::string client();

    // Starts ubusd on socket() (ACL files from `acl_dir` when given) and
    // waits until it answers. False when it did not come up.
    bool start(const std::string &acl_dir = "");
    // Kills ubusd with `sig` and waits for its end.
    void kill(int sig);
    const std::string &socket() const { return socket_; }
    pid_t pid() const { return ubusd_.pid(); }

    // `ubus -S -s SOCKET words...` to its end (as user `uid` when it is
    // not 0; without -S when not `simple`): its exit status (the call's
    // UBUS_STATUS_* number with -S; 128 + signal when killed) and output.
    int ubus(const std::vector<std::string> &words, std::string *out = nullptr,
             int timeout_ms = 10000, uid_t uid = 0, bool simple = true);
    // `ubus call wlcoord METHOD [ARGS]`.
    int call(const std::string &method, const std::string &args = "", std::string *out = nullptr);
    // `ubus -S -s SOCKET listen PATTERNS...` in the background (as user
    // `uid` when it is not 0).
    bool listen(Process *p, const std::vector<std::string> &patterns, uid_t uid = 0);
    // wct-ubus-object on this bus, waited until its object is there.
    bool start_object(Process *p);

    // Why procd cannot run here ("" when it can; scripts/vendor.sh builds
    // it).
    static std::string procd_missing();
    // OpenWrt's procd on this bus (not process 1, it manages the services
    // it is given on the bus and nothing else), its debug lines on its
    // output, waited until its object "service" is there.
    bool start_procd(Process *p);
    // `ubus monitor` of this bus: every message ubusd passes, a line each.
    bool monitor(Process *p);

private:
    TempDir dir_;
    std::string socket_;
    Process ubusd_;
};

}  // namespace wct
