// SPDX-License-Identifier: MIT
// Service-manager notifications (platform/notify.h).
//
// A datagram per report, sent without blocking through a socket made for
// it: the manager's queue being full drops a report (logged) instead of
// stalling the thread, and no descriptor is kept open across a fork.
#include "platform/notify.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "platform/cmd.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/liveness.h"
#include "ubus/ubus.h"

namespace {

dbg_module *log_handle() { return dbgModuleFind(0, "notify"); }

// The manager's address, read once from the environment.
sockaddr_un addr;
socklen_t addr_len;  // 0: no manager
pthread_once_t addr_once = PTHREAD_ONCE_INIT;

void read_address()
{
    const char *s = getenv("NOTIFY_SOCKET");
    if (!s || !*s)
        return;
    size_t n = strlen(s);
    if ((s[0] != '/' && s[0] != '@') || n >= sizeof addr.sun_path) {
        Dbgf(log_handle(), 0, 0, "notify: NOTIFY_SOCKET \"%.*s\" is no socket address, not used",
             64, s);
        return;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, s, n);
    if (s[0] == '@')
        addr.sun_path[0] = '\0';  // abstract: no terminator counted
    else
        n++;  // a path: with its terminator
    addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
}

// Readiness and status. The daemon tells what it knows of its health
// through the function it arms the reports with; every change that may
// alter it (init_done, a thread's end, liveness) asks for a report. Reports
// are made under one lock from the state as it is then, so the lines keep
// the order of the states even when two threads' changes cross, and a
// change another thread has already reported sends nothing.
pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
plat_notify_health_fn health_fn;           // null: not armed
bool ready_sent;                           // READY=1 went out
bool stopping;                             // STOPPING=1 went out: no more status
char last_status[PLAT_NOTIFY_STATUS_MAX];  // the health text last sent
int report_loop = -1;                      // the loop the reports were armed on
bool retry_armed;                          // a dropped report is to be made again
uint32_t retry_ms;                         // after this long; 0 after a report went out

void report();

void retry_report(void *)
{
    pthread_mutex_lock(&report_lock);
    retry_armed = false;
    report();
    pthread_mutex_unlock(&report_lock);
}

// The operator can reach the daemon: one of the shell's listeners serves.
bool shell_serves() { return cshPort() != 0 || cshSocket() != nullptr; }

// With report_lock held.
void report()
{
    if (!health_fn || stopping)
        return;
    char text[PLAT_NOTIFY_STATUS_MAX];
    text[0] = '\0';
    health_fn(text, sizeof text);
    text[sizeof text - 1] = '\0';
    if (ready_sent && strcmp(text, last_status) == 0)
        return;
    if (!ready_sent && !shell_serves())
        return;
    char line[PLAT_NOTIFY_STATUS_MAX + 32];
    snprintf(line, sizeof line, "%sSTATUS=%s", ready_sent ? "" : "READY=1\n", text);
    // A report that was dropped is made again at the next change, and from
    // the loop the reports were armed on after 1 s, 2 s, ... at most 60 s:
    // a lost READY=1, or a lost last state, must not stay lost while
    // nothing changes.
    if (plat_notify(line) < 0) {
        if (!retry_armed && report_loop >= 0) {
            retry_ms = retry_ms == 0 ? 1000 : retry_ms >= 30000 ? 60000 : retry_ms * 2;
            // Owned by the loop's thread: this report may come from a
            // service thread, whose end would take its timers with it and
            // leave retry_armed set for good.
            retry_armed = evloop_runner_timer_add(report_loop, retry_ms, retry_report, nullptr) > 0;
        }
        return;
    }
    retry_ms = 0;
    ready_sent = true;
    memcpy(last_status, text, sizeof last_status);
}

bool watchdog_armed;  // loop 0's thread only

// Held back while a loop does not answer, so that the manager's time-out
// ends a daemon with a stuck service, not only one with a stuck main loop.
void watchdog_ping(void *)
{
    if (plat_liveness_ok())
        plat_notify("WATCHDOG=1");
    else
        Dbgf(log_handle(), 0, 3, "notify: watchdog ping held back: a loop does not answer");
}

// Pings come at most this often, whatever WATCHDOG_USEC asks: a manager
// that wants one every millisecond gets a daemon busy with nothing else.
constexpr unsigned long long WATCHDOG_FLOOR_MS = 100;

// Whole text of decimal digits, nothing else (no sign, no blank, no base
// prefix); false on overflow.
bool parse_decimal(const char *s, unsigned long long max, unsigned long long *out)
{
    if (!*s)
        return false;
    unsigned long long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        unsigned d = (unsigned)(*s - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Reports the manager cannot take: the first of a run of them is logged,
// the rest counted (a line at most once a minute while it lasts), and the
// count is told when the manager takes a report again. A listener that
// never reads must not fill the log with one line per ping.
constexpr uint64_t DROP_SUMMARY_MS = 60000;
pthread_mutex_t drop_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned drops;          // in the current run of drops, 0: none
unsigned drops_unsaid;   // since the last line about them
uint64_t drops_said_ms;  // when that line was written

uint64_t mono_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

void note_sent()
{
    pthread_mutex_lock(&drop_lock);
    unsigned total = drops;
    drops = drops_unsaid = 0;
    pthread_mutex_unlock(&drop_lock);
    if (total > 1)
        Dbgf(log_handle(), 0, 0, "notify: the service manager takes reports again; %u were dropped",
             total);
}

void note_dropped(int err)
{
    uint64_t now = mono_ms();
    pthread_mutex_lock(&drop_lock);
    unsigned n = ++drops;
    unsigned unsaid = ++drops_unsaid;
    bool first = n == 1;
    bool summary = !first && now - drops_said_ms >= DROP_SUMMARY_MS;
    if (first || summary) {
        drops_said_ms = now;
        drops_unsaid = 0;
    }
    pthread_mutex_unlock(&drop_lock);
    if (first)
        Dbgf(log_handle(), 0, 0,
             "notify: report to the service manager dropped: %s; further drops are counted",
             strerror(err));
    else if (summary)
        Dbgf(log_handle(), 0, 0,
             "notify: %u more reports to the service manager dropped (%s), %u in all", unsaid,
             strerror(err), n);
    else
        Dbgf(log_handle(), 0, 3, "notify: report dropped, %u since the first", n - 1);
}

}  // namespace

int plat_notify(const char *text)
{
    pthread_once(&addr_once, read_address);
    if (addr_len == 0)
        return 1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        note_dropped(errno);
        return -1;
    }
    ssize_t n = sendto(fd, text, strlen(text), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&addr), addr_len);
    int err = errno;
    close(fd);
    if (n < 0) {
        note_dropped(err);
        return -1;
    }
    note_sent();
    return 0;
}

int plat_watchdog_usec(uint64_t *usec) { return notify_watchdog_usec(usec, true); }

int notify_watchdog_usec(uint64_t *usec, bool say)
{
    const char *s = getenv("WATCHDOG_USEC");
    if (!s)
        return 0;
    unsigned long long us = 0;
    // 0 and the largest value (the manager's "infinity") are no time-out.
    if (!parse_decimal(s, ~0ull, &us) || us == 0 || us == ~0ull) {
        if (say)
            Dbgf(log_handle(), 0, 0,
                 "notify: WATCHDOG_USEC \"%.*s\" is not a time-out, no watchdog", 32, s);
        return -1;
    }
    const char *p = getenv("WATCHDOG_PID");
    if (p) {
        unsigned long long pid = 0;
        if (!parse_decimal(p, 0x7fffffffull, &pid) || pid == 0) {
            if (say)
                Dbgf(log_handle(), 0, 0,
                     "notify: WATCHDOG_PID \"%.*s\" is not a process id, no watchdog", 32, p);
            return -1;
        }
        if ((pid_t)pid != getpid())
            return 0;  // meant for another process
    }
    *usec = us;
    return 1;
}

int plat_notify_status(const char *fmt, ...)
{
    char line[256] = "STATUS=";
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + 7, sizeof line - 7, fmt, ap);
    va_end(ap);
    // The line replaces the health text on the manager's display: the next
    // report of the health is sent even if its text has not changed.
    pthread_mutex_lock(&report_lock);
    last_status[0] = '\0';
    int rc = plat_notify(line);
    pthread_mutex_unlock(&report_lock);
    return rc;
}

void plat_notify_update(void)
{
    pthread_mutex_lock(&report_lock);
    report();
    pthread_mutex_unlock(&report_lock);
}

int plat_notify_stopping(void)
{
    pthread_mutex_lock(&report_lock);
    stopping = true;
    int rc = plat_notify("STOPPING=1\nSTATUS=stopping all services");
    pthread_mutex_unlock(&report_lock);
    return rc;
}

int plat_notify_start(int loop, plat_notify_health_fn health)
{
    pthread_mutex_lock(&report_lock);
    health_fn = health;
    report_loop = loop;
    report();
    pthread_mutex_unlock(&report_lock);
    // procd's watchdog, fed on the bus connection (loop 0's).
    if (loop == 0)
        plat_ubus_watchdog_start();

    pthread_once(&addr_once, read_address);
    uint64_t us = 0;
    if (addr_len == 0 || plat_watchdog_usec(&us) != 1)
        return 0;
    // Half the manager's time-out, in whole milliseconds, not below the
    // floor.
    unsigned long long ms = us / 2000;
    if (ms < WATCHDOG_FLOOR_MS) {
        Dbgf(log_handle(), 0, 0,
             "notify: WATCHDOG_USEC %llu asks for a ping every %llu us; pinging every %llu ms",
             (unsigned long long)us, (unsigned long long)(us / 2), WATCHDOG_FLOOR_MS);
        ms = WATCHDOG_FLOOR_MS;
    }
    if (ms > 0xffffffffull)
        ms = 0xffffffffull;
    if (evloopTimerAdd(loop, (uint32_t)ms, (uint32_t)ms, watchdog_ping, nullptr) < 0) {
        Dbgf(log_handle(), 0, 0, "notify: no watchdog timer on loop %d", loop);
        return -1;
    }
    watchdog_armed = true;
    Dbgf(log_handle(), 0, 1, "notify: watchdog ping every %llu ms", ms);
    return 0;
}

// The ping or feed a stuck loop held back goes now: a loop that answers
// again before the manager's time-out does not lose the daemon to it.
void notify_loops_answer(void)
{
    if (watchdog_armed)
        watchdog_ping(nullptr);
    plat_ubus_watchdog_feed();
}

void plat_notify_init_done(uint16_t before, uint16_t after)
{
    if (before == after)
        return;
    plat_ubus_init_done(before, after);
    plat_notify_update();
}
