// SPDX-License-Identifier: MIT
#include "shell_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Milliseconds on the monotonic clock, so that a change of the system time can't stretch or cut a
// deadline.
long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

} // namespace

bool ShellClient::Connect(int port)
{
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool ShellClient::ConnectUnix(const std::string &path)
{
    Close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// A stream socket may take only part of the bytes, so the loop sends the rest from `off`.
// MSG_NOSIGNAL turns a closed peer into false instead of SIGPIPE.
bool ShellClient::Send(const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        off += (size_t)w;
    }
    return true;
}

// Returns 1 to go on (bytes added to buf_, or recv interrupted), 0 at end of stream or a recv
// error, -1 without a socket, on timeout or when poll fails.
int ShellClient::Fill(int wait_ms)
{
    if (fd_ < 0)
        return -1;
    pollfd p{fd_, POLLIN, 0};
    // poll takes a negative wait as endless; 0 still picks up bytes that have already arrived.
    int r = poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
    if (r <= 0)
        return -1;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0)
        return errno == EINTR ? 1 : 0;
    if (n == 0)
        return 0;
    buf_.append(tmp, (size_t)n);
    return 1;
}

// Bytes after the marker stay in buf_ for the next read, which searches them before it waits on
// the socket. On failure buf_ keeps what came.
bool ShellClient::ReadUntil(const std::string &marker, std::string *before, int wait_ms)
{
    long long end = now_ms() + wait_ms;
    for (;;) {
        size_t at = buf_.find(marker);
        if (at != std::string::npos) {
            if (before)
                *before = buf_.substr(0, at);
            buf_.erase(0, at + marker.size());
            return true;
        }
        if (Fill((int)(end - now_ms())) != 1)
            return false;
    }
}

bool ShellClient::ReadToEof(std::string *all, int wait_ms)
{
    long long end = now_ms() + wait_ms;
    for (;;) {
        int r = Fill((int)(end - now_ms()));
        if (r == 0) {
            if (all)
                *all = buf_;
            buf_.clear();
            return true;
        }
        if (r < 0)
            return false;
    }
}

bool ShellClient::Machine()
{
    return Send("\x01machine\n") && ReadUntil("\x01machine ok\n", nullptr);
}

// "hi\n\x01end 0 /\n" gives out "hi\n", status 0 and path "/".
ShellReply ShellClient::Reply()
{
    ShellReply r;
    std::string tail;
    // The literal is split because 'e' is a hex digit: "\x01end" would begin with the byte 0x1e.
    if (!ReadUntil("\x01" "end ", &r.out) || !ReadUntil("\n", &tail))
        return r;
    size_t sp = tail.find(' ');
    r.status = std::atoi(tail.substr(0, sp).c_str());
    r.path = sp == std::string::npos ? "" : tail.substr(sp + 1);
    return r;
}

ShellReply ShellClient::Cmd(const std::string &line)
{
    if (!Send(line + "\n"))
        return ShellReply{};
    return Reply();
}

// Ends the sending side first, then drains until the peer closes or the wait runs out; closing TCP
// with unread input could reset the connection.
void ShellClient::Close()
{
    if (fd_ < 0)
        return;
    shutdown(fd_, SHUT_WR);
    ReadToEof(nullptr);
    close(fd_);
    fd_ = -1;
    buf_.clear();
}

// Drops the connection at once, without the half-close and drain of Close().
void ShellClient::Abort()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    buf_.clear();
}
