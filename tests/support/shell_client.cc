// SPDX-License-Identifier: MIT
#include "support/shell_client.h"

#include "support/clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace wct {

// A stream socket of `family` connected to `a`; errno of a failure in err_.
bool ShellClient::open(int family, const void *a, socklen_t len)
{
    // Clears the last connection's bytes and flags, so one client can connect again and old text
    // cannot match a new marker.
    reset();
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, static_cast<const sockaddr *>(a), len) != 0) {
        // Saved before abort, whose close may change errno.
        err_ = errno;
        abort();
        return false;
    }
    return true;
}

bool ShellClient::connect(int port, const std::string &addr)
{
    sockaddr_in a = loopback(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return open(AF_INET, &a, sizeof a);
}

bool ShellClient::connect_unix(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its closing zero: where sun_path has 108 bytes, 107 is the longest
    // that fits. The reset drops an earlier connection here as well, as open would.
    if (path.size() >= sizeof a.sun_path) {
        reset();
        err_ = ENAMETOOLONG;
        return false;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return open(AF_UNIX, &a, sizeof a);
}

bool ShellClient::send(const std::string &bytes)
{
    return fd_ >= 0 && send_all(fd_, bytes.data(), bytes.size());
}

// Waits for data up to `deadline` (now_ms) and appends it; false at the
// deadline, an error or the close.
bool ShellClient::fill(int64_t deadline)
{
    if (fd_ < 0 || closed_)
        return false;
    int64_t left = deadline - now_ms();
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, left > 0 ? (int)left : 0) <= 0)
        return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // An interrupted recv added nothing, but true sends the caller round again, still bound by the
    // same deadline.
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        // An error counts as a close as well. The bytes received before it stay in buf_ and can
        // still be searched.
        closed_ = true;
        return false;
    }
    buf_.append(tmp, (size_t)n);
    return true;
}

bool ShellClient::machine(int wait_ms)
{
    // The answer is consumed by read_until, so the next take starts after it.
    return send("\x01machine\n") && read_until("\x01machine ok\n", wait_ms) != npos;
}

size_t ShellClient::read_until(const std::string &marker, int wait_ms)
{
    int64_t deadline = now_ms() + wait_ms;
    for (;;) {
        // Searches all the text not yet consumed, so a marker split over two recv calls is found.
        // from_ moves on a match alone: after a time-out the same bytes are there for the next
        // call.
        size_t at = buf_.find(marker, from_);
        if (at != npos) {
            from_ = at + marker.size();
            return from_;
        }
        if (!fill(deadline))
            return npos;
    }
}

bool ShellClient::take_until(const std::string &marker, std::string *before, int wait_ms)
{
    size_t start = from_;
    size_t end = read_until(marker, wait_ms);
    if (end == npos)
        return false;
    // read_until returns the offset after the marker, so its length is taken off: start 4, end 12
    // and a marker of 5 bytes leave the 3 bytes from 4 to 6.
    if (before)
        *before = buf_.substr(start, end - marker.size() - start);
    return true;
}

bool ShellClient::read_to_close(int wait_ms)
{
    int64_t deadline = now_ms() + wait_ms;
    while (fill(deadline)) {
    }
    // The loop also ends at the deadline, and closed_ tells the two apart.
    return closed_;
}

bool ShellClient::take_to_close(std::string *rest, int wait_ms)
{
    if (!read_to_close(wait_ms))
        return false;
    if (rest)
        *rest = buf_.substr(from_);
    from_ = buf_.size();
    return true;
}

ShellReply ShellClient::reply(int wait_ms)
{
    ShellReply r;
    std::string tail;
    // The literal is split because a hex escape takes all the hex digits that follow: "\x01end"
    // would read the e as part of the number.
    if (!take_until("\x01"
                    "end ",
                    &r.out, wait_ms) ||
        !take_until("\n", &tail, wait_ms))
        return r;
    // The rest of the line is the status, then perhaps a space and a path: "3 /a b" gives 3 and
    // "/a b", as the first space alone separates them. Without a space the whole tail is the
    // status and the path is empty.
    size_t sp = tail.find(' ');
    r.status = atoi(tail.substr(0, sp).c_str());
    r.path = sp == npos ? "" : tail.substr(sp + 1);
    return r;
}

ShellReply ShellClient::cmd(const std::string &line, int wait_ms)
{
    if (!send(line + "\n"))
        return ShellReply{};
    return reply(wait_ms);
}

bool ShellClient::command(const std::string &line, std::string *out, int *status, std::string *path,
                          int wait_ms)
{
    ShellReply r = cmd(line, wait_ms);
    // A status of -1 is taken as no complete reply, and the caller's variables are then left as
    // they were.
    if (r.status == -1)
        return false;
    if (out)
        *out = r.out;
    if (status)
        *status = r.status;
    if (path)
        *path = r.path;
    return true;
}

void ShellClient::close()
{
    if (fd_ < 0)
        return;
    // Ends the sending side first, so the peer sees end of file and can finish and close. What it
    // still sends is read for up to kWaitMs before the descriptor goes.
    shutdown(fd_, SHUT_WR);
    read_to_close(kWaitMs);
    abort();
}

void ShellClient::abort()
{
    // Closes at once, without waiting for the peer. Buffer and err_ are kept, so open can report
    // its error and received text can still be taken.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void ShellClient::reset()
{
    abort();
    closed_ = false;
    err_ = 0;
    buf_.clear();
    from_ = 0;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    int one = 1;
    // Small commands go out at once instead of waiting for the acknowledgement of earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // With MSG_NOSIGNAL a peer that has closed gives an error here, where SIGPIPE would by
        // default end the whole process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool read_until(int fd, const char *marker, std::string *got)
{
    got->clear();
    size_t ml = strlen(marker);
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got->append(buf, (size_t)n);
        // The marker has to be the last thing received, so this suits one reply at a time. It is
        // compared in the gathered text, which finds a marker split over two reads.
        if (got->size() >= ml && got->compare(got->size() - ml, ml, marker) == 0)
            return true;
    }
}

bool read_exact(int fd, size_t want)
{
    char buf[8192];
    while (want > 0) {
        // Asks for no more than is still wanted, so bytes of a following reply stay in the socket:
        // for 10000 the limits are 8192 and then, after a full read, 1808.
        ssize_t n = recv(fd, buf, std::min(want, sizeof buf), 0);
        if (n <= 0)
            return false;
        want -= (size_t)n;
    }
    return true;
}

}  // namespace wct
