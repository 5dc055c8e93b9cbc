// SPDX-License-Identifier: MIT
#include "support/ubus.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/clock.h"
#include "support/paths.h"
#include "support/run.h"

namespace wct {

namespace {

// Runs a ubus daemon on a socket in its own folder and drives it with the ubus client program.
// start() succeeds only once connects() gets through to the socket, so it has to come before any
// client call. After that ubus() runs one client to its end, while monitor(), listen(),
// start_procd() and start_object() leave a process running in the caller's Process. What they
// share is socket_, which each passes to the program it starts.
bool connects(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Waits until a socket at `path` accepts connections: woken by the
// folder's changes, and looked at again every 20 ms at most, since the
// listen() follows the bind() that the folder shows.
bool wait_socket(const std::string &dir, const std::string &path, int timeout_ms)
{
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first connect attempt, so a socket created between the two still
    // wakes the poll.
    if (in >= 0)
        inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
    int64_t deadline = now_ms() + timeout_ms;
    bool ok;
    // Connecting comes before the clock check, so even a time-out of 0 gets one attempt.
    while (!(ok = connects(path)) && now_ms() < deadline) {
        pollfd p = {in, POLLIN, 0};
        // Without an inotify descriptor the count is 0 and poll() is just a 20 ms sleep.
        if (poll(&p, in >= 0 ? 1 : 0, 20) > 0) {
            char ev[4096];
            // Drains every queued event: one left over would make the next poll() return at once.
            // The descriptor is non-blocking, so the loop ends when the queue is empty.
            while (read(in, ev, sizeof ev) > 0) {
            }
        }
    }
    if (in >= 0)
        close(in);
    return ok;
}

}  // namespace

Bus::Bus() : dir_("wct-ubus."), socket_(dir_.file("ubus.sock"))
{
    // Tests call as another user too: the folder may be entered by all.
    chmod(dir_.path().c_str(), 0755);
}

Bus::~Bus()
{
    // The pid is -1 when no start was made, and there is nothing to stop.
    if (ubusd_.pid() > 0)
        kill(SIGTERM);
}

std::string Bus::missing()
{
#if !WCT_HAVE_UBUS
    return "this build has no ubus object (WLCOORD_WITH_UBUS)";
#else
    // An empty path means the program was not found at configure time, so the message falls back
    // to a general name.
    for (const char *p : {WCT_UBUSD, WCT_UBUS_CLI})
        if (!*p || access(p, X_OK) != 0)
            return std::string("no ") + (*p ? p : "ubusd or ubus client") +
                   " found at configure time (scripts/vendor.sh installs them)";
    return "";
#endif
}

std::string Bus::client() { return WCT_UBUS_CLI; }

bool Bus::start(const std::string &acl_dir)
{
    std::vector<std::string> argv = {WCT_UBUSD, "-s", socket_};
    if (!acl_dir.empty()) {
        argv.push_back("-A");
        argv.push_back(acl_dir);
    }
    Process::Options o;
    o.out_file = dir_.file("ubusd.out");
    o.death_signal = SIGKILL;
    return ubusd_.start(argv, o) && wait_socket(dir_.path(), socket_, 5000);
}

void Bus::kill(int sig)
{
    ubusd_.kill(sig);
    // Waits up to 5 s for the exit, so that the destructor does not normally remove members under
    // a running daemon.
    ubusd_.wait_exit(5000);
}

int Bus::ubus(const std::vector<std::string> &words, std::string *out, int timeout_ms, uid_t uid,
              bool simple)
{
    std::vector<std::string> argv = {WCT_UBUS_CLI, "-s", socket_};
    if (simple)
        argv.push_back("-S");
    argv.insert(argv.end(), words.begin(), words.end());
    Process p;
    Process::Options o;
    // Standard error stays the test's own, so *out holds only what the client printed as its
    // answer.
    o.capture_stderr = false;
    o.uid = uid;
    if (!p.start(argv, o))
        return -1;
    int st = p.wait_exit(timeout_ms);
    if (st < 0)
        p.kill(SIGKILL);
    if (out)
        *out = p.output();
    return st;
}

int Bus::call(const std::string &method, const std::string &args, std::string *out)
{
    std::vector<std::string> words = {"call", "wlcoord", method};
    // Left out when empty, since an empty word would still reach the client as a message argument.
    if (!args.empty())
        words.push_back(args);
    return ubus(words, out);
}

std::string Bus::procd_missing()
{
    std::string why = missing();
    if (!why.empty())
        return why;
    if (!*WCT_PROCD || access(WCT_PROCD, X_OK) != 0)
        return "no procd found at configure time (scripts/vendor.sh builds it)";
    return "";
}

bool Bus::start_procd(Process *p)
{
    Process::Options o;
    o.capture_stderr = true;  // its lines (-S) go to stderr
    o.death_signal = SIGKILL;
    // A started procd is not yet usable; success also needs its "service" object to appear on the
    // bus, for which the client waits 5 s.
    return p->start({WCT_PROCD, "-s", socket_, "-S", "-d", "3"}, o) &&
           ubus({"-t", "5", "wait_for", "service"}) == 0;
}

bool Bus::monitor(Process *p)
{
    Process::Options o;
    o.death_signal = SIGKILL;
    return p->start({WCT_UBUS_CLI, "-s", socket_, "monitor"}, o);
}

bool Bus::listen(Process *p, const std::vector<std::string> &patterns, uid_t uid)
{
    std::vector<std::string> argv = {WCT_UBUS_CLI, "-S", "-s", socket_, "listen"};
    argv.insert(argv.end(), patterns.begin(), patterns.end());
    Process::Options o;
    o.death_signal = SIGKILL;
    o.uid = uid;
    // True means the client was started, not that it is already registered for the patterns.
    return p->start(argv, o);
}

bool Bus::start_object(Process *p)
{
    Process::Options o;
    o.death_signal = SIGKILL;
    // The object's own "ready" line is awaited, so a caller can go on without polling.
    return p->start({bin_path("wct-ubus-object"), socket_}, o) &&
           p->wait_text("ready\n", 5000) != std::string::npos;
}

}  // namespace wct
