// SPDX-License-Identifier: MIT
#include "support/echo.h"

#include "support/shell_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace wct {

namespace {

// Runs a loopback TCP echo for one connection: start_echo opens a listening socket, starts a
// detached thread on it, then connects and returns the client's end. The thread gathers what it
// receives and answers every newline with the same block of bytes until the client closes or a
// send fails. Both sides share one static Echo, which is filled in before the thread is created
// and is not written by the thread.
struct Echo {
    int listen_fd = -1;
    size_t reply = 0;
};

void *echo_main(void *arg)
{
    Echo *e = static_cast<Echo *>(arg);
    int fd = accept(e->listen_fd, nullptr, nullptr);
    int one = 1;
    // Sends a reply without waiting for the acknowledgement of the one before, a delay that would
    // distort a measured round trip.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string reply(e->reply, 'x');
    char buf[256];
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0)
            break;
        have += (size_t)n;
        // One recv may bring several lines or part of one. With "a\nb" have is 3 and used is 2, so
        // one reply goes out and "b" moves to the front to wait for its newline.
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

}  // namespace

int start_echo(size_t reply, int cpu)
{
    static Echo e;
    e.reply = reply;
    e.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then writes into a. Since the
    // socket listens before the thread exists, the connect below can complete before accept is
    // reached.
    sockaddr_in a = loopback(0);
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
    return tcp_connect(ntohs(a.sin_port));
}

}  // namespace wct
