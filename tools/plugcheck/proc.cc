// SPDX-License-Identifier: MIT
// /proc/PID/task/TID/syscall names the system call a blocked thread is in
// and its arguments: a service thread waiting in epoll_wait on its loop's
// descriptor has nothing to run; anywhere else it is inside a callback of
// the loop (or its set-up). /proc/PID/fdinfo/EPFD lists what that loop
// watches ("tfd: N"), so its timers and other watches can be counted
// without help from the daemon. Its timers are no descriptors (the event
// loop keeps them in a list): they show as the loop's wake-ups, counted
// from the thread's voluntary context switches.
#include "proc.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plugcheck.h"

namespace pc {

namespace {

struct Call {
    long nr;
    const char *name;
};

// Where a stuck callback usually waits; others are named by number. Not
// every architecture has every call.
const Call kCalls[] = {
#ifdef SYS_clock_nanosleep
    {SYS_clock_nanosleep, "clock_nanosleep"},
#endif
#ifdef SYS_nanosleep
    {SYS_nanosleep, "nanosleep"},
#endif
#ifdef SYS_futex
    {SYS_futex, "futex (a lock or condition)"},
#endif
#ifdef SYS_read
    {SYS_read, "read"},
#endif
#ifdef SYS_write
    {SYS_write, "write"},
#endif
#ifdef SYS_ppoll
    {SYS_ppoll, "ppoll"},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_pselect6
    {SYS_pselect6, "pselect6"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_recvfrom
    {SYS_recvfrom, "recvfrom"},
#endif
#ifdef SYS_recvmsg
    {SYS_recvmsg, "recvmsg"},
#endif
#ifdef SYS_sendto
    {SYS_sendto, "sendto"},
#endif
#ifdef SYS_connect
    {SYS_connect, "connect"},
#endif
#ifdef SYS_openat
    {SYS_openat, "openat"},
#endif
#ifdef SYS_wait4
    {SYS_wait4, "wait4"},
#endif
#ifdef SYS_waitid
    {SYS_waitid, "waitid"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
};

bool is_epoll_wait(long nr)
{
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait)
        return true;
#endif
#ifdef SYS_epoll_pwait2
    if (nr == SYS_epoll_pwait2)
        return true;
#endif
    return nr == SYS_epoll_pwait;
}

std::string link_of(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// "anon_inode:[eventfd]" -> "eventfd", "socket:[123]" -> "socket",
// "pipe:[9]" -> "pipe", a path stays itself.
std::string kind_of(const std::string &target)
{
    if (target.rfind("anon_inode:", 0) == 0) {
        std::string k = target.substr(11);
        if (k.size() > 2 && k.front() == '[' && k.back() == ']')
            k = k.substr(1, k.size() - 2);
        return k;
    }
    size_t colon = target.find(":[");
    return colon != std::string::npos && target[0] != '/' ? target.substr(0, colon) : target;
}

}  // namespace

ThreadState thread_state(pid_t pid, pid_t tid)
{
    ThreadState t;
    std::string text;
    if (tid <= 0 || !read_file(strf("/proc/%d/task/%d/syscall", (int)pid, (int)tid), &text, 4096) ||
        text.empty())
        return t;
    t.gone = false;
    if (text.rfind("running", 0) == 0) {
        t.where = "running (busy, not waiting)";
        return t;
    }
    char *end = nullptr;
    long nr = strtol(text.c_str(), &end, 10);
    if (nr < 0) {
        t.where = "not in a system call";
        return t;
    }
    if (is_epoll_wait(nr)) {
        t.idle = true;
        t.epfd = (int)strtol(end, nullptr, 16);
        return t;
    }
    for (const Call &c : kCalls)
        if (c.nr == nr) {
            t.where = std::string("in ") + c.name;
            return t;
        }
    t.where = strf("in system call %ld", nr);
    return t;
}

bool read_usage(pid_t pid, int epfd, Usage *u)
{
    *u = Usage{};
    std::string base = strf("/proc/%d", (int)pid);
    DIR *d = opendir((base + "/fd").c_str());
    if (!d)
        return false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        u->fds++;
        u->kinds[kind_of(link_of(base + "/fd/" + e->d_name))]++;
    }
    closedir(d);
    if ((d = opendir((base + "/task").c_str()))) {
        while (struct dirent *e = readdir(d))
            u->threads += e->d_name[0] != '.';
        closedir(d);
    }
    std::string text;
    if (read_file(base + "/status", &text, 1 << 16)) {
        size_t at = text.find("\nVmRSS:");
        if (at != std::string::npos)
            u->rss_kb = atol(text.c_str() + at + 7);
    }
    if (epfd >= 0 && read_file(strf("%s/fdinfo/%d", base.c_str(), epfd), &text, 1 << 20) &&
        link_of(strf("%s/fd/%d", base.c_str(), epfd)) == "anon_inode:[eventpoll]") {
        u->loop_known = true;
        for (size_t at = text.find("tfd:"); at != std::string::npos; at = text.find("tfd:", at + 4))
            u->watches++;
    }
    return true;
}

long thread_switches(pid_t pid, pid_t tid)
{
    std::string text;
    if (tid <= 0 || !read_file(strf("/proc/%d/task/%d/status", (int)pid, (int)tid), &text, 1 << 16))
        return -1;
    size_t at = text.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 26);
}

}  // namespace pc
