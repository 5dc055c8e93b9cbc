// SPDX-License-Identifier: MIT
// cshInit: the listening sockets (127.0.0.1 and the instance's Unix
// socket), an accepting thread for each, one thread per session (bounded,
// shared by both), the peer check.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/cmd.h"
#include "platform/evloop.h"
#include "platform/notify.h"
#include "runtime/internal.h"
#include "shell/shell_log.h"
#include "shell/shell_peer.h"
#include "shell/shell_run.h"
#include "shell/shell_session.h"
#include "ubus/ubus.h"

namespace {

constexpr int SESSIONS_MAX = 16;
constexpr int IDLE_DEFAULT_S = 300;
constexpr int IDLE_MAX_S = 86400;
constexpr int SEND_TIMEOUT_S = 10;  // an operator who stops reading stalls a handler this long
// The accepting and session threads' stacks, with a guard page below: the
// deepest path, restart all from a session, touches about 20 KiB
// (tests/integration/stack_test.cc).
constexpr size_t SESSION_STACK = 256u << 10;

constexpr char SOCKET_DEFAULT[] = WLCOORD_SHELL_SOCKET;  // the build's choice

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int serving;  // cshInit succeeded (under lock)

// One listening socket and what its accepting thread needs.
struct listener {
    int fd = -1;
    int spare = -1;  // kept open so that accept can shed a connection when fds run out
    bool tcp = false;
    char name[sizeof(sockaddr_un::sun_path) + 32] = "";  // for log lines
};
listener tcp_l;
listener unix_l;
char socket_path[sizeof(sockaddr_un::sun_path)];  // set before socket_served
int socket_served;                                // read by cshSocket from any thread
int bound_port;                                   // read by cshPort from any thread
int idle_ms = -1;
int active;              // sessions running (under lock)
unsigned sessions_seen;  // (under lock)

// Faults raised by the code itself stay deliverable, and so do the
// daemon's shutdown signals: one aimed at a shell thread (tgkill) would
// otherwise stay pending for ever. The daemon's handler only hands them on.
void block_signals(sigset_t *old)
{
    sigset_t set;
    sigfillset(&set);
    static const int taken[] = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGSYS,
                                SIGABRT, SIGINT, SIGTERM, SIGQUIT, SIGTRAP};
    for (int sig : taken)
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

int read_idle_setting()
{
    const char *v = getenv("WCR_SHELL_IDLE_S");
    if (!v || !*v)
        return IDLE_DEFAULT_S * 1000;
    char *end;
    errno = 0;
    long s = strtol(v, &end, 10);
    if (errno || *end || s < 0 || s > IDLE_MAX_S) {
        Dbgf(sh_log(), 0, 0, "shell: WCR_SHELL_IDLE_S='%s' is not 0..%d seconds; using %d\n", v,
             IDLE_MAX_S, IDLE_DEFAULT_S);
        return IDLE_DEFAULT_S * 1000;
    }
    return s == 0 ? -1 : (int)s * 1000;
}

// Says why and ends the connection. What the peer sent before the close
// is read first (a little of it), so that the close of an ordinary client
// does not turn into a reset that could destroy the line; a peer that
// keeps streaming gets the reset instead of holding this thread.
constexpr size_t REFUSED_READ_MAX = 16 * 1024;  // far more than a few command lines

void say_refusal(int fd, const char *line)
{
    send(fd, line, strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char junk[4096];
    size_t taken = 0;
    ssize_t n;
    while (taken < REFUSED_READ_MAX && (n = recv(fd, junk, sizeof junk, MSG_DONTWAIT)) > 0)
        taken += (size_t)n;
}

void refuse(int fd, const char *line)
{
    say_refusal(fd, line);
    close(fd);
}

// Ends a session thread: the place is free before the peer sees the end,
// so a client that waits for the close may count on it.
void *session_end(int fd)
{
    sh_place_give();
    close(fd);
    return nullptr;
}

struct session_start {
    int fd;
    unsigned number;
};

void *session_main(void *arg)
{
    crash_thread_start("shell");
    session_start start = *static_cast<session_start *>(arg);
    free(arg);
    int fd = start.fd;

    uid_t uid = 0;
    char why[160];
    sockaddr_storage self{};
    socklen_t self_len = sizeof self;
    bool local = getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_len) == 0 &&
                 self.ss_family == AF_UNIX;
    int known = local ? sh_unix_peer_uid(fd, &uid, why, sizeof why)
                      : sh_peer_uid(fd, &uid, why, sizeof why);
    if (known != 0) {
        DbgfLimited(sh_log(), 0, 0, "shell: session %u refused: cannot tell who connects (%s)\n",
                    start.number, why);
        say_refusal(fd, "refused: cannot tell who is connecting; the shell serves only root and "
                        "the daemon's user\n");
        return session_end(fd);
    }
    if (uid != 0 && uid != geteuid()) {
        DbgfLimited(sh_log(), 0, 0,
                    "shell: session %u refused: peer uid %u is neither root nor %u\n", start.number,
                    (unsigned)uid, (unsigned)geteuid());
        char line[160];
        snprintf(line, sizeof line,
                 "refused: uid %u may not use this shell (only root and uid %u)\n", (unsigned)uid,
                 (unsigned)geteuid());
        say_refusal(fd, line);
        return session_end(fd);
    }
    sh_session *s = static_cast<sh_session *>(malloc(sizeof(sh_session)));
    if (!s) {
        Dbgf(sh_log(), 0, 0, "shell: session %u: out of memory\n", start.number);
        say_refusal(fd, "refused: the shell is out of memory\n");
        return session_end(fd);
    }
    Dbgf(sh_log(), 0, 1, "shell: session %u opened (uid %u)\n", start.number, (unsigned)uid);
    sh_session_init(s, fd, start.number, __atomic_load_n(&idle_ms, __ATOMIC_RELAXED));
    sh_session_run(s);
    Dbgf(sh_log(), 0, 1, "shell: session %u closed\n", start.number);
    s->magic = 0;
    free(s);
    return session_end(fd);
}

void start_session(int fd, bool tcp)
{
    int one = 1;
    if (tcp)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{SEND_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    if (sh_place_take() != 0) {
        DbgfLimited(sh_log(), 0, 1, "shell: %d sessions open, new connection turned away\n",
                    SESSIONS_MAX);
        refuse(fd, "busy: the shell already serves 16 sessions, try again later\n");
        return;
    }
    pthread_mutex_lock(&lock);
    unsigned number = ++sessions_seen;
    pthread_mutex_unlock(&lock);

    session_start *start = static_cast<session_start *>(malloc(sizeof(session_start)));
    int err = ENOMEM;
    if (start) {
        *start = session_start{fd, number};
        err = sh_thread_start(session_main, start);
    }
    if (err != 0) {
        free(start);
        sh_place_give();
        Dbgf(sh_log(), 0, 0, "shell: cannot start a session thread: %s\n", strerror(err));
        refuse(fd, "busy: the shell cannot start a session now, try again later\n");
    }
}

// A full descriptor table, no memory or no buffers pass once sessions end;
// everything else accept can say is a fault of this code.
bool accept_shortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// Errors of the new connection itself, which accept hands on (man 2 accept).
bool accept_connection_error(int err)
{
    return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM ||
           err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
           err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH || err == ETIMEDOUT;
}

// Another process holding the port, loopback not up yet, or a shortage of
// descriptors or memory may pass; bad ports and permissions do not.
bool bind_transient(int err)
{
    return err == EADDRINUSE || err == EADDRNOTAVAIL || accept_shortage(err);
}

void wait_ms(int ms)
{
    timespec t{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

// Opens the listening socket; 0, or the errno of what failed.
int open_listener(int port, int *out, int *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from the network
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *out = fd;
    *bound = ntohs(a.sin_port);
    return 0;
}

// The one place that tells that the shell does not serve; whoever watches
// the daemon (a service manager's status) is told from here.
void report_unavailable(int port, int err, int level)
{
    Dbgf(sh_log(), 0, level, "shell: cannot serve 127.0.0.1:%d: %s; trying again\n", port,
         strerror(err));
    plat_notify_status("shell unavailable: cannot serve 127.0.0.1:%d: %s; trying again", port,
                       strerror(err));
}

int wanted_port;  // set before the accepting thread starts

constexpr int BIND_RETRY_FIRST_MS = 1000;
constexpr int BIND_RETRY_MAX_MS = 60000;
constexpr int ACCEPT_BACKOFF_FIRST_MS = 10;
constexpr int ACCEPT_BACKOFF_MAX_MS = 1000;

// Until the port is free: tries again after 1 s, 2 s, ... at most 60 s.
// Returns false when the error turned out lasting.
bool bind_with_backoff()
{
    int delay = BIND_RETRY_FIRST_MS;
    for (;;) {
        wait_ms(delay);
        int bound = 0;
        int err = open_listener(wanted_port, &tcp_l.fd, &bound);
        if (err == 0) {
            __atomic_store_n(&bound_port, bound, __ATOMIC_RELEASE);
            Dbgf(sh_log(), 0, 0, "shell: serving 127.0.0.1:%d\n", bound);
            plat_notify_status("shell serving 127.0.0.1:%d", bound);
            plat_notify_update();  // readiness waits for a shell that serves
            return true;
        }
        if (!bind_transient(err)) {
            Dbgf(sh_log(), 0, 0, "shell: cannot serve 127.0.0.1:%d: %s; the shell gives up\n",
                 wanted_port, strerror(err));
            return false;
        }
        report_unavailable(wanted_port, err, 1);
        delay = delay * 2 > BIND_RETRY_MAX_MS ? BIND_RETRY_MAX_MS : delay * 2;
    }
}

void *accept_main(void *arg)
{
    crash_thread_start("shell");
    listener *l = static_cast<listener *>(arg);
    if (l->tcp && l->fd < 0 && !bind_with_backoff())
        return nullptr;
    int &listen_fd = l->fd;
    int &spare_fd = l->spare;
    int delay = 0;  // back-off while short of descriptors or memory
    bool shortage = false;
    unsigned turned_away = 0;
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (shortage) {
                Dbgf(sh_log(), 0, 0, "shell: accepting again (%u connections turned away)\n",
                     turned_away);
                shortage = false;
                turned_away = 0;
                delay = 0;
            }
            start_session(fd, l->tcp);
            continue;
        }
        int err = errno;
        if (accept_connection_error(err))
            continue;
        if (!accept_shortage(err)) {
            Dbgf(sh_log(), 0, 0, "shell: accept on %s failed: %s; it is not served any more\n",
                 l->name, strerror(err));
            return nullptr;
        }
        if (!shortage) {
            Dbgf(sh_log(), 0, 0, "shell: accept: %s; connections are turned away until it passes\n",
                 strerror(err));
            shortage = true;
        }
        if ((err == EMFILE || err == ENFILE) && spare_fd >= 0) {
            // Give the spare descriptor up to take the connection off the
            // queue and close it, then keep it again.
            close(spare_fd);
            fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                refuse(fd, "busy: the daemon is out of file descriptors\n");
                turned_away++;
            }
            spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && spare_fd >= 0)
                continue;  // one shed; the next connection is served if it can be
        }
        // Nothing to shed with: wait a little longer each time (at most
        // 1 s); the connections wait in the queue meanwhile.
        delay = delay ? (delay * 2 > ACCEPT_BACKOFF_MAX_MS ? ACCEPT_BACKOFF_MAX_MS : delay * 2)
                      : ACCEPT_BACKOFF_FIRST_MS;
        wait_ms(delay);
        if (spare_fd < 0)
            spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

// WCR_SHELL_TCP: 0 turns the TCP listener off; unset or 1 keeps it.
bool read_tcp_setting()
{
    const char *v = getenv("WCR_SHELL_TCP");
    if (!v || !*v || strcmp(v, "1") == 0)
        return true;
    if (strcmp(v, "0") == 0)
        return false;
    Dbgf(sh_log(), 0, 0,
         "shell: WCR_SHELL_TCP='%s' is neither 0 nor 1; the TCP listener stays on\n", v);
    return true;
}

bool ours(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Checks the folders above the socket's folder `path` (absolute),
// from the root down: each must be root's or ours and writable by no one
// else, since whoever may write to one may move what lies below it away
// and put folders of their own in its place. A sticky folder (such as
// /tmp) is sound while it is root's or ours and the entry below it is
// too: no one else may move that entry. A symbolic link on the way is
// judged by the folder that holds it; where it leads is checked by the
// caller's second walk, along the resolved path. Each folder is named by
// cutting `path` short for a moment (it is whole again on return) rather
// than by a copy: the daemon's main thread runs this at start-up, and
// every page of stack it reaches stays with the process. 0, or -1 with
// the reason in why.
int check_above(char *path, char *why, size_t cap)
{
    // path[0, end) is the folder checked, path[0, below) the entry in it
    // on the way down; the last entry is the socket's folder, which the
    // caller makes when it is missing.
    size_t len = strlen(path);
    for (size_t end = 1; end < len;) {
        size_t below = end;
        while (below < len && path[below] == '/')
            below++;
        while (below < len && path[below] != '/')
            below++;
        const char cut = path[end];
        path[end] = '\0';
        struct stat st;
        const int err = stat(path, &st) != 0 ? errno : 0;
        path[end] = cut;
        if (err) {
            snprintf(why, cap, "cannot check the folder %.*s: %s", (int)end, path, strerror(err));
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            snprintf(why, cap, "%.*s is not a folder", (int)end, path);
            return -1;
        }
        bool open = !ours(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH));
        if (open && ours(st.st_uid) && (st.st_mode & S_ISVTX)) {
            const char below_cut = path[below];
            path[below] = '\0';
            struct stat e;
            const bool theirs = lstat(path, &e) == 0 && !ours(e.st_uid);
            path[below] = below_cut;
            if (theirs) {
                snprintf(why, cap,
                         "%.*s in the sticky folder %.*s belongs to uid %u, who may replace it",
                         (int)below, path, (int)end, path, (unsigned)e.st_uid);
                return -1;
            }
            open = false;  // ours, or the socket's folder yet to be made (a missing one
                           // further up fails its own stat)
        }
        if (open) {
            snprintf(why, cap,
                     "the folder %.*s above it may be written by others (uid %u, mode %03o)",
                     (int)end, path, (unsigned)st.st_uid, (unsigned)(st.st_mode & 0777));
            return -1;
        }
        end = below;
    }
    return 0;
}

// The folder of the socket: made 0700 when missing; an existing one must
// be a folder of root or of this user that no one else may write to,
// since whoever may write there may put a socket of their own in its place.
// The folders above it are checked first, along the path as given and
// along the path that its links lead to (resolved into the heap, not into
// PATH_MAX buffers on the main thread's stack). 0, -1 when the folder will
// not do, or the errno of a shortage (no memory to resolve it), which may
// pass.
int socket_folder(const char *path, char *why, size_t cap)
{
    if (path[0] != '/') {
        snprintf(why, cap, "not an absolute path");
        return -1;
    }
    char dir[sizeof socket_path];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    if (check_above(dir, why, cap) != 0)
        return -1;
    // The same along the resolved way to the folder's parent.
    const char *name = strrchr(dir, '/') + 1;
    char parent[sizeof dir];
    snprintf(parent, sizeof parent, "%.*s", name - dir > 1 ? (int)(name - dir - 1) : 1, dir);
    char *real = realpath(parent, nullptr);
    if (!real) {
        const int err = errno;
        snprintf(why, cap, "cannot resolve the folder %s: %s", parent, strerror(err));
        return accept_shortage(err) ? err : -1;
    }
    char *real_dir = nullptr;
    const int n = asprintf(&real_dir, "%s/%s", strcmp(real, "/") == 0 ? "" : real, name);
    free(real);
    if (n < 0) {
        snprintf(why, cap, "cannot resolve the folder %s: %s", parent, strerror(ENOMEM));
        return ENOMEM;
    }
    const int above = strcmp(real_dir, dir) != 0 ? check_above(real_dir, why, cap) : 0;
    free(real_dir);
    if (above != 0)
        return -1;
    if (mkdir(dir, 0700) == 0)
        return 0;
    if (errno != EEXIST) {
        snprintf(why, cap, "cannot make the folder %s: %s", dir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        snprintf(why, cap, "%s is not a folder", dir);
        return -1;
    }
    if (!ours(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        snprintf(why, cap, "the folder %s may be written by others (uid %u, mode %03o)", dir,
                 (unsigned)st.st_uid, (unsigned)(st.st_mode & 0777));
        return -1;
    }
    return 0;
}

// Binds, makes 0600 and listens; 0 and the descriptor, or the errno.
int bind_unix(const sockaddr_un &a, int *out)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        chmod(a.sun_path, 0600) != 0 || listen(fd, 128) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *out = fd;
    return 0;
}

// The instance's Unix socket at `path`. A socket file already there is
// tried first: one that answers belongs to a live daemon and is left to
// it; one that refuses is what a dead daemon left and is replaced.
// Returns 0, else the errno of a shortage (may pass: tried again) or -1
// (lasting), after saying why at level 0.
int open_unix_listener(const char *path, int *out)
{
    char why[1024];  // as much as a log line holds
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!*path || strlen(path) >= sizeof a.sun_path) {
        Dbgf(sh_log(), 0, 0,
             "shell: socket path '%s' is empty or longer than %zu bytes; not served\n", path,
             sizeof a.sun_path - 1);
        return -1;
    }
    memcpy(a.sun_path, path, strlen(path) + 1);
    if (const int folder = socket_folder(path, why, sizeof why); folder != 0) {
        Dbgf(sh_log(), 0, 0, "shell: cannot serve %s: %s\n", path, why);
        return folder > 0 ? folder : -1;
    }
    int err = bind_unix(a, out);
    if (err == EADDRINUSE) {
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            Dbgf(sh_log(), 0, 0,
                 "shell: cannot serve %s: something that is not a socket is there\n", path);
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int r = probe < 0 ? -1 : connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int cerr = errno;
        if (probe >= 0)
            close(probe);
        if (r == 0 || cerr == EAGAIN) {  // answered, or its queue is full: alive
            Dbgf(sh_log(), 0, 0,
                 "shell: %s is held by another live daemon; this shell does not serve it "
                 "(set WCR_SHELL_SOCKET to a path of its own)\n",
                 path);
            plat_notify_status("shell: %s is held by another live daemon", path);
            return -1;
        }
        if (cerr != ECONNREFUSED) {
            Dbgf(sh_log(), 0, 0, "shell: cannot tell whether %s is in use: %s; not served\n", path,
                 strerror(cerr));
            return -1;
        }
        Dbgf(sh_log(), 0, 1, "shell: %s was left by a daemon that is gone; replacing it\n", path);
        unlink(path);
        err = bind_unix(a, out);
    }
    if (err != 0) {
        Dbgf(sh_log(), 0, 0, "shell: cannot serve %s: %s\n", path, strerror(err));
        return accept_shortage(err) ? err : -1;
    }
    return 0;
}

int start_accepting(listener *l)
{
    l->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = sh_thread_start(accept_main, l);
    if (err != 0) {
        if (l->fd >= 0)
            close(l->fd);
        l->fd = -1;
        if (l->spare >= 0)
            close(l->spare);
        l->spare = -1;
        Dbgf(sh_log(), 0, 0, "shell: cannot start the accepting thread of %s: %s\n", l->name,
             strerror(err));
    }
    return err;
}

const char *wanted_path;  // the socket's path as configured (the environment's)

// The Unix socket at wanted_path, with its accepting thread: 0, else what
// open_unix_listener or start_accepting returned. Under lock.
int serve_unix()
{
    snprintf(unix_l.name, sizeof unix_l.name, "%s", wanted_path);
    int fd = -1;
    int err = open_unix_listener(wanted_path, &fd);
    if (err != 0)
        return err;
    unix_l.fd = fd;
    err = start_accepting(&unix_l);
    if (err != 0) {
        unlink(wanted_path);
        return err;
    }
    snprintf(socket_path, sizeof socket_path, "%s", wanted_path);
    __atomic_store_n(&socket_served, 1, __ATOMIC_RELEASE);
    Dbgf(sh_log(), 0, 1, "shell: serving %s\n", wanted_path);
    return 0;
}

// A listener that could not be set up for want of descriptors, memory or a
// thread is set up again from the main loop, after 1 s, 2 s, ... at most
// 60 s, until it serves: a passing shortage at start-up must not leave the
// daemon without its shell for good. (The TCP listener's busy port is
// waited for by its accepting thread itself, bind_with_backoff.)
constexpr int SETUP_RETRY_FIRST_MS = 1000;
constexpr int SETUP_RETRY_MAX_MS = 60000;

struct setup_retry {
    listener *l;
    int delay_ms;
};
setup_retry tcp_retry{&tcp_l, 0};
setup_retry unix_retry{&unix_l, 0};

bool setup_may_pass(int err) { return err == EAGAIN || accept_shortage(err); }

void retry_setup_later(setup_retry *r);

void retry_setup(void *arg)
{
    setup_retry *r = static_cast<setup_retry *>(arg);
    pthread_mutex_lock(&lock);
    int err = r->l == &unix_l ? serve_unix() : start_accepting(r->l);
    if (err == 0)
        r->delay_ms = 0;
    else if (setup_may_pass(err))
        retry_setup_later(r);
    pthread_mutex_unlock(&lock);
}

// Under lock.
void retry_setup_later(setup_retry *r)
{
    r->delay_ms = r->delay_ms == 0                       ? SETUP_RETRY_FIRST_MS
                  : r->delay_ms * 2 > SETUP_RETRY_MAX_MS ? SETUP_RETRY_MAX_MS
                                                         : r->delay_ms * 2;
    if (evloopTimerAdd(0, (uint32_t)r->delay_ms, 0, retry_setup, r) < 0) {
        Dbgf(sh_log(), 0, 0, "shell: cannot arm the next try for %s: %s; it is not served\n",
             r->l->name, strerror(errno));
        return;
    }
    Dbgf(sh_log(), 0, 1, "shell: %s tried again in %d ms\n", r->l->name, r->delay_ms);
}

}  // namespace

int sh_place_take(void)
{
    pthread_mutex_lock(&lock);
    bool free_place = active < SESSIONS_MAX;
    if (free_place)
        active++;
    pthread_mutex_unlock(&lock);
    return free_place ? 0 : -1;
}

void sh_place_give(void)
{
    pthread_mutex_lock(&lock);
    active--;
    pthread_mutex_unlock(&lock);
}

int sh_thread_start(void *(*fn)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, SESSION_STACK);
    pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    sigset_t old;
    block_signals(&old);  // inherited by the new thread
    pthread_t t;
    int err = pthread_create(&t, &attr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return err;
}

extern "C" {

int cshInit(int port)
{
    if (port < 0 || port > 65535) {
        Dbgf(sh_log(), 0, 0, "shell: cshInit: port %d is out of range\n", port);
        return -1;
    }
    // The bus object runs the shell's commands and needs no listener; it
    // starts here because the daemon starts the shell on its main thread,
    // where the bus connection lives. Before the lock: a command it runs
    // may take a place among the sessions.
    plat_ubus_start();
    pthread_mutex_lock(&lock);
    if (serving) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cshInit(%d): the shell is already started (port %d)\n", port,
             wanted_port);
        return -1;
    }
    bool tcp = read_tcp_setting();
    const char *path = getenv("WCR_SHELL_SOCKET");
    if (!path || !*path)
        path = SOCKET_DEFAULT;
    __atomic_store_n(&idle_ms, read_idle_setting(), __ATOMIC_RELAXED);

    int bound = 0;
    if (tcp) {
        int err = open_listener(port, &tcp_l.fd, &bound);
        if (err != 0 && !bind_transient(err)) {
            pthread_mutex_unlock(&lock);
            Dbgf(sh_log(), 0, 0, "shell: cannot serve 127.0.0.1:%d: %s\n", port, strerror(err));
            return -1;
        }
        if (err != 0) {
            tcp_l.fd = -1;
            report_unavailable(port, err, 0);  // the accepting thread keeps trying
        }
        wanted_port = port;
        tcp_l.tcp = true;
        snprintf(tcp_l.name, sizeof tcp_l.name, "127.0.0.1:%d", port);
    }
    wanted_path = path;
    int tcp_err = tcp ? start_accepting(&tcp_l) : -1;
    if (tcp_err == 0 && bound) {
        __atomic_store_n(&bound_port, bound, __ATOMIC_RELEASE);
        Dbgf(sh_log(), 0, 1, "shell: serving 127.0.0.1:%d\n", bound);
    }
    int unix_err = serve_unix();
    bool tcp_later = tcp && setup_may_pass(tcp_err);
    bool unix_later = setup_may_pass(unix_err);
    if (tcp_later)
        retry_setup_later(&tcp_retry);
    if (unix_later)
        retry_setup_later(&unix_retry);
    if (tcp_err != 0 && unix_err != 0 && !tcp_later && !unix_later) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: neither a TCP port nor a socket is served; no shell\n");
        return -1;
    }
    serving = 1;
    pthread_mutex_unlock(&lock);
    return 0;
}

int cshPort(void) { return __atomic_load_n(&bound_port, __ATOMIC_ACQUIRE); }

const char *cshSocket(void)
{
    return __atomic_load_n(&socket_served, __ATOMIC_ACQUIRE) ? socket_path : nullptr;
}

}  // extern "C"
