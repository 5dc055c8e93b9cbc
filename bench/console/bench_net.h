// SPDX-License-Identifier: MIT
// Loopback helpers of the console benchmarks: placement, clients, the echo
// baseline, clock, median and the alternating interleave.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench_net {

inline double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Placement: the client side (the benchmark's own thread) on one CPU, the
// serving side (the shell's or the daemon's threads and the echo thread of
// the baseline) on another, both taken from the CPUs the process may use
// (run it under taskset to choose them). Both sides of every figure get the
// same placement.
struct Cpus {
    int client = -1, server = -1;
};

inline Cpus pick_cpus()
{
    Cpus c;
    cpu_set_t cur;
    if (sched_getaffinity(0, sizeof cur, &cur) != 0)
        return c;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &cur)) {
            if (c.client < 0)
                c.client = i;
            else if (c.server < 0)
                c.server = i;
        }
    if (c.server < 0)
        c.server = c.client;
    return c;
}

// Pins the calling thread (and what it creates or execs from then on).
inline void pin_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A client connected to 127.0.0.1:port with Nagle off, or -1.
inline int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads until `marker` ends what was read; false on error or close.
inline bool read_until(int fd, const char *marker, std::string *got)
{
    got->clear();
    size_t ml = strlen(marker);
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got->append(buf, (size_t)n);
        if (got->size() >= ml && got->compare(got->size() - ml, ml, marker) == 0)
            return true;
    }
}

inline bool read_exact(int fd, size_t want)
{
    char buf[8192];
    while (want > 0) {
        ssize_t n = recv(fd, buf, std::min(want, sizeof buf), 0);
        if (n <= 0)
            return false;
        want -= (size_t)n;
    }
    return true;
}

// The baseline: a thread that answers each line with `reply` bytes in one
// write, like the shell answers a command.
struct Echo {
    int listen_fd = -1;
    size_t reply = 0;
};

inline void *echo_main(void *arg)
{
    Echo *e = static_cast<Echo *>(arg);
    int fd = accept(e->listen_fd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string reply(e->reply, 'x');
    char buf[256];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0)
            break;
        have += (size_t)n;
        for (char *nl; (nl = static_cast<char *>(memchr(buf, '\n', have)));) {
            size_t used = (size_t)(nl - buf) + 1;
            if (!send_all(fd, reply.data(), reply.size()))
                return nullptr;
            memmove(buf, buf + used, have - used);
            have -= used;
        }
    }
    close(fd);
    return nullptr;
}

// A client connected to an echo that answers each line with `reply` bytes;
// the echo's thread runs on `cpu` (-1: where its creator runs).
inline int start_echo(size_t reply, int cpu = -1)
{
    static Echo e;
    e.reply = reply;
    e.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(e.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(e.listen_fd, 4) != 0 ||
        getsockname(e.listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    }
    pthread_t t;
    int rc = pthread_create(&t, &attr, echo_main, &e);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return -1;
    pthread_detach(t);
    return connect_to(ntohs(a.sin_port));
}

// Times `a` and `b` in turn, iteration by iteration, the first of the pair
// alternating (even iterations start with `a`, odd ones with `b`), so that
// neither side always runs in the other's wake.
template <typename A, typename B>
bool alternate(benchmark::State &state, A a, B b, std::vector<double> *a_us,
               std::vector<double> *b_us)
{
    size_t i = 0;
    for (auto _ : state) {
        bool first_a = i++ % 2 == 0;
        double t0 = now_us();
        bool ok1 = first_a ? a() : b();
        double t1 = now_us();
        bool ok2 = first_a ? b() : a();
        double t2 = now_us();
        if (!ok1 || !ok2) {
            state.SkipWithError("a round failed");
            return false;
        }
        (first_a ? a_us : b_us)->push_back(t1 - t0);
        (first_a ? b_us : a_us)->push_back(t2 - t1);
    }
    return true;
}

// The medians, in microseconds, of `measured` and `baseline` timed with
// alternate(); false (and the run marked failed) when either fails.
template <typename Base, typename Measured>
bool interleave(benchmark::State &state, Base baseline, Measured measured, double *measured_us,
                double *baseline_us)
{
    std::vector<double> m, b;
    if (!alternate(state, measured, baseline, &m, &b))
        return false;
    *measured_us = median(m);
    *baseline_us = median(b);
    return true;
}

}  // namespace bench_net
