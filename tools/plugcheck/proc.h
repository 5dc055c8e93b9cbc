// SPDX-License-Identifier: MIT
// What /proc tells of the daemon: where a service thread is (waiting in
// its event loop or not), and what the process holds.
#ifndef TOOLS_PLUGCHECK_PROC_H
#define TOOLS_PLUGCHECK_PROC_H

#include <sys/types.h>

#include <map>
#include <string>

namespace pc {

struct ThreadState {
    bool gone = true;   // no such thread
    bool idle = false;  // waiting in epoll: its loop has nothing to run
    int epfd = -1;      // the epoll descriptor it waits on, when idle
    std::string where;  // "in nanosleep", "running", ... when not idle
};
ThreadState thread_state(pid_t pid, pid_t tid);

struct Usage {
    int fds = 0;
    std::map<std::string, int> kinds;  // "/dev/null", "socket", "eventfd", ...
    int threads = 0;
    bool loop_known = false;  // the service's loop was found
    int watches = 0;          // descriptors its loop watches (its own wake-ups among them)
    double wakes = -1;        // times a second its thread woke; -1 not measured
    long rss_kb = 0;
};
// False when the process is gone.
bool read_usage(pid_t pid, int epfd, Usage *u);

// The voluntary context switches of a thread so far: each wait of its
// loop that blocked is one. -1 when it is gone.
long thread_switches(pid_t pid, pid_t tid);

}  // namespace pc

#endif
