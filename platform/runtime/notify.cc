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
#include <unistd.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "ubus/ubus.h"
#include "wlcoord/service.h"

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

// Readiness state. Service threads and the link change init_done, each
// reporting its own change afterwards, so two reports can cross: the last
// service's "all services ready" could reach the manager before the
// link's "driver handshake complete" and leave the older line showing.
// Reports are made under one lock from the bitmap as it is then, so the
// lines follow the order of the states and a change another thread has
// already reported sends nothing.
pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
uint16_t expected;  // bits that make the daemon ready, 0 = not armed
uint16_t reported;  // init_done as the last report saw it
bool ready_sent;    // READY=1 went out
bool ready_now;     // the last report found the daemon ready

// Expected bits of services that are still there.
uint16_t still_expected()
{
    uint16_t need = expected;
    for (unsigned id = 1; id < WC_MAX_SERVICES; id++)
        if (wc_exited_get(id))
            need = (uint16_t)(need & ~(1u << id));
    return need;
}

// With report_lock held.
void report(uint16_t now)
{
    uint16_t was = reported;
    reported = now;
    if (expected == 0)
        return;
    // The driver came back after the daemon was ready once: the services
    // re-initialise now.
    if (!(was & 1u) && (now & 1u) && ready_sent)
        plat_notify("STATUS=driver handshake complete, services initialising");
    uint16_t need = still_expected();
    if (need == 0 || (now & need) != need) {
        ready_now = false;
        return;
    }
    if (ready_now)
        return;
    ready_now = true;
    plat_notify(ready_sent ? "STATUS=all services ready" : "READY=1\nSTATUS=all services ready");
    ready_sent = true;
}

void watchdog_ping(void *) { plat_notify("WATCHDOG=1"); }

}  // namespace

int plat_notify(const char *text)
{
    pthread_once(&addr_once, read_address);
    if (addr_len == 0)
        return 1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Dbgf(log_handle(), 0, 0, "notify: socket: %s", strerror(errno));
        return -1;
    }
    ssize_t n = sendto(fd, text, strlen(text), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&addr), addr_len);
    int err = errno;
    close(fd);
    if (n < 0) {
        Dbgf(log_handle(), 0, 0, "notify: report to the service manager dropped: %s",
             strerror(err));
        return -1;
    }
    return 0;
}

int plat_notify_status(const char *fmt, ...)
{
    char line[256] = "STATUS=";
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + 7, sizeof line - 7, fmt, ap);
    va_end(ap);
    return plat_notify(line);
}

int plat_notify_start(int loop, uint16_t bits)
{
    pthread_mutex_lock(&report_lock);
    expected = bits;
    report(wc_init_done_get());
    pthread_mutex_unlock(&report_lock);

    pthread_once(&addr_once, read_address);
    const char *usec = getenv("WATCHDOG_USEC");
    if (addr_len == 0 || !usec || !*usec)
        return 0;
    const char *pid = getenv("WATCHDOG_PID");
    if (pid && *pid && strtol(pid, nullptr, 10) != (long)getpid())
        return 0;  // meant for another process
    char *end = nullptr;
    errno = 0;
    unsigned long long us = strtoull(usec, &end, 10);
    if (errno != 0 || *end != '\0' || us == 0) {
        Dbgf(log_handle(), 0, 0, "notify: WATCHDOG_USEC \"%.*s\" is not a number, no watchdog", 32,
             usec);
        return -1;
    }
    // Half the manager's time-out, in whole milliseconds (at least 1).
    unsigned long long ms = us / 2000;
    if (ms == 0)
        ms = 1;
    if (ms > 0xffffffffull)
        ms = 0xffffffffull;
    if (evloopTimerAdd(loop, (uint32_t)ms, (uint32_t)ms, watchdog_ping, nullptr) < 0) {
        Dbgf(log_handle(), 0, 0, "notify: no watchdog timer on loop %d", loop);
        return -1;
    }
    Dbgf(log_handle(), 0, 1, "notify: watchdog ping every %llu ms", ms);
    return 0;
}

void plat_notify_init_done(uint16_t before, uint16_t after)
{
    if (before == after)
        return;
    plat_ubus_init_done(before, after);
    pthread_mutex_lock(&report_lock);
    report(wc_init_done_get());
    pthread_mutex_unlock(&report_lock);
}
