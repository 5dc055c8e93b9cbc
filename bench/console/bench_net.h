// Loopback helpers of the console benchmarks: clients, the echo baseline,
// clock and median.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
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

// A client connected to an echo that answers each line with `reply` bytes.
inline int start_echo(size_t reply)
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
    pthread_t t;
    if (pthread_create(&t, nullptr, echo_main, &e) != 0)
        return -1;
    pthread_detach(t);
    return connect_to(ntohs(a.sin_port));
}

// Runs `baseline` and `measured` in turn, iteration by iteration, and gives
// the medians of each in microseconds; false (and the run marked failed)
// when either fails.
template <typename Base, typename Measured>
bool interleave(benchmark::State &state, Base baseline, Measured measured, double *measured_us,
                double *baseline_us)
{
    std::vector<double> m, b;
    for (auto _ : state) {
        double t0 = now_us();
        bool ok_b = baseline();
        double t1 = now_us();
        bool ok_m = measured();
        double t2 = now_us();
        if (!ok_b || !ok_m) {
            state.SkipWithError("round trip failed");
            return false;
        }
        b.push_back(t1 - t0);
        m.push_back(t2 - t1);
    }
    *measured_us = median(m);
    *baseline_us = median(b);
    return true;
}

}  // namespace bench_net
