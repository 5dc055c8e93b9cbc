// SPDX-License-Identifier: MIT
// The debug log's syslog sink.
//
// The client is the log's own, not libc's syslog(3): that one sends with a
// blocking send and, on a local syslog daemon that stops reading /dev/log,
// holds every logging thread for good. Here each message is one datagram
// "<PRI>Mmm dd hh:mm:ss wlcoord[pid]: text" (the local format libc writes),
// sent with MSG_DONTWAIT | MSG_NOSIGNAL; a message that cannot go at once
// is dropped and counted, and the next one that goes is preceded by a
// message saying how many were lost. The socket is created once and never
// closed: a syslog daemon that restarted (a new socket at the same path) is
// reached again by connecting the same socket anew, so no other thread can
// ever send on a descriptor number that was closed and reused.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "dbg_internal.h"

namespace {

constexpr int MSG_MAX = 1024 + 160;  // a log line and the header in front of it
constexpr long RECONNECT_MS = 1000;  // after a failed connect, the next try
constexpr char IDENT[] = "wlcoord";
constexpr char DEFAULT_PATH[] = "/dev/log";

pthread_once_t sock_once = PTHREAD_ONCE_INIT;
pthread_mutex_t connect_lock = PTHREAD_MUTEX_INITIALIZER;
int sock = -1;                      // atomic; never closed
int connected;                      // atomic
int last_errno;                     // atomic: why the last send or connect failed
long last_fail_ms = -RECONNECT_MS;  // atomic: when a connect failed last
unsigned long dropped;              // atomic
int pid;                            // atomic
sockaddr_un addr;
socklen_t addr_len;

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Connects the socket to the path (again). Only one thread tries at a time,
// and after a failed try not again within a second: a syslog daemon that is
// gone costs each line one failed send, not a connect as well.
bool reconnect(bool first)
{
    long now = now_ms();
    if (!first && now - __atomic_load_n(&last_fail_ms, __ATOMIC_RELAXED) < RECONNECT_MS)
        return false;
    if (pthread_mutex_trylock(&connect_lock) != 0)
        return false;
    bool ok = sock >= 0 && connect(sock, reinterpret_cast<const sockaddr *>(&addr), addr_len) == 0;
    if (!ok) {
        __atomic_store_n(&last_errno, sock >= 0 ? errno : EBADF, __ATOMIC_RELAXED);
        __atomic_store_n(&last_fail_ms, now, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&connected, ok ? 1 : 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&connect_lock);
    return ok;
}

void open_socket()
{
    __atomic_store_n(&pid, (int)getpid(), __ATOMIC_RELAXED);
    const char *path = getenv("WCR_DBG_SYSLOG_SOCKET");
    if (!path || !*path || strlen(path) >= sizeof addr.sun_path)
        path = DEFAULT_PATH;  // an unusable setting is shown by "log show"
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        __atomic_store_n(&last_errno, errno, __ATOMIC_RELAXED);
        return;
    }
    sock = fd;
    reconnect(true);
}

// "Mmm dd hh:mm:ss" of `sec` (local time, English month names as libc's
// syslog writes them whatever the locale), cached per thread.
struct stamp_cache {
    time_t sec;
    char text[16];
};
__attribute__((tls_model("initial-exec"))) thread_local stamp_cache tls_stamp = {-1, {0}};

const char *stamp(time_t sec)
{
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    stamp_cache *c = &tls_stamp;
    if (c->sec != sec) {
        struct tm tm;
        localtime_r(&sec, &tm);
        snprintf(c->text, sizeof c->text, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12],
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        c->sec = sec;
    }
    return c->text;
}

// One datagram; false when it did not go whole at once.
bool send_one(int level, const char *msg, size_t len)
{
    int fd = __atomic_load_n(&sock, __ATOMIC_RELAXED);
    if (fd < 0)
        return false;
    char buf[MSG_MAX];
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int n = snprintf(buf, sizeof buf, "<%d>%s %s[%d]: ", LOG_DAEMON | dbg_syslog_priority(level),
                     stamp(ts.tv_sec), IDENT, __atomic_load_n(&pid, __ATOMIC_RELAXED));
    if (n < 0 || n >= (int)sizeof buf)
        return false;
    if (len > sizeof buf - (size_t)n)
        len = sizeof buf - (size_t)n;
    memcpy(buf + n, msg, len);
    const size_t total = (size_t)n + len;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t w = send(fd, buf, total, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w == (ssize_t)total) {
            __atomic_store_n(&connected, 1, __ATOMIC_RELAXED);
            return true;
        }
        int err = w < 0 ? errno : EMSGSIZE;
        __atomic_store_n(&last_errno, err, __ATOMIC_RELAXED);
        // The daemon went away (its socket is gone or nobody holds it):
        // a new one may be at the path already.
        const bool gone = err == ECONNREFUSED || err == ENOTCONN || err == ENOENT ||
                          err == EDESTADDRREQ || err == ECONNRESET || err == EPIPE;
        if (!gone)
            return false;
        __atomic_store_n(&connected, 0, __ATOMIC_RELAXED);
        if (attempt == 1 || !reconnect(false))
            return false;
    }
    return false;
}

}  // namespace

int dbg_syslog_priority(int level)
{
    switch (level) {
    case 0:
        return LOG_ERR;
    case 1:
        return LOG_NOTICE;
    case 2:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

void dbg_syslog_send(int level, const char *msg, size_t len, const char *module, int id)
{
    pthread_once(&sock_once, open_socket);
    unsigned long before = __atomic_exchange_n(&dropped, 0, __ATOMIC_RELAXED);
    if (before) {
        char report[96];
        int n = snprintf(report, sizeof report, "%s[%d] L0: dbg: %lu log lines dropped", module, id,
                         before);
        if (n <= 0 || n >= (int)sizeof report || !send_one(0, report, (size_t)n)) {
            __atomic_fetch_add(&dropped, before + 1, __ATOMIC_RELAXED);
            return;
        }
    }
    if (!send_one(level, msg, len))
        __atomic_fetch_add(&dropped, 1, __ATOMIC_RELAXED);
}

unsigned long dbg_syslog_dropped(void) { return __atomic_load_n(&dropped, __ATOMIC_RELAXED); }

const char *dbg_syslog_path(void)
{
    pthread_once(&sock_once, open_socket);
    return addr.sun_path;
}

int dbg_syslog_state(int *err)
{
    pthread_once(&sock_once, open_socket);
    *err = __atomic_load_n(&last_errno, __ATOMIC_RELAXED);
    return __atomic_load_n(&connected, __ATOMIC_RELAXED);
}

int dbg_syslog_fd(const char **ident)
{
    *ident = IDENT;
    return __atomic_load_n(&sock, __ATOMIC_RELAXED);
}

void dbg_syslog_forked(void) { __atomic_store_n(&pid, (int)getpid(), __ATOMIC_RELAXED); }
