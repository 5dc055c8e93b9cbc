// SPDX-License-Identifier: MIT
// Clients of the daemon's command shell, over loopback TCP or its Unix
// socket: a session object whose reads wait for a marker up to a deadline,
// and plain blocking reads on a descriptor for the benchmarks (no poll
// between the reads of a timed round trip).
#pragma once

#include <stddef.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

namespace wct {

// A command's answer in machine mode.
struct ShellReply {
    std::string out;   // the command's output
    int status = -1;   // from the end marker; -1: no marker came
    std::string path;  // menu current after the command
};

// One session. Everything read is kept (text()); reads go on from where
// the last one ended.
class ShellClient {
public:
    static constexpr int kWaitMs = 10000;
    static constexpr size_t npos = std::string::npos;

    ShellClient() = default;
    ShellClient(const ShellClient &) = delete;
    ShellClient &operator=(const ShellClient &) = delete;
    ~ShellClient() { close(); }

    // TCP to `addr` (IPv4), port `port`; errno of a failure in error().
    bool connect(int port, const std::string &addr = "127.0.0.1");
    bool connect_unix(const std::string &path);
    int error() const { return err_; }
    bool send(const std::string &bytes);

    // Switches to machine mode: no banner, no prompts, an end marker after
    // each command.
    bool machine(int wait_ms = kWaitMs);
    // Reads until `marker` has arrived; returns the offset after it in
    // text(), or npos at the close or the deadline.
    size_t read_until(const std::string &marker, int wait_ms = kWaitMs);
    // The same, handing what came before the marker to *before.
    bool take_until(const std::string &marker, std::string *before, int wait_ms = kWaitMs);
    // Reads until the shell closes the connection (true) or the deadline.
    bool read_to_close(int wait_ms = kWaitMs);
    // The same, handing what was not read yet to *rest.
    bool take_to_close(std::string *rest, int wait_ms = kWaitMs);

    // Waits for the next end marker (after a send of a whole line).
    ShellReply reply(int wait_ms = kWaitMs);
    // One command in machine mode.
    ShellReply cmd(const std::string &line, int wait_ms = kWaitMs);
    // The same as values; false when no end marker came.
    bool command(const std::string &line, std::string *out, int *status = nullptr,
                 std::string *path = nullptr, int wait_ms = 30000);

    const std::string &text() const { return buf_; }
    std::string pending() const { return buf_.substr(from_); }
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

    // Ends the session and waits until the shell has closed its side, so
    // that the session's place is free again.
    void close();
    // Closes at once, whatever is unread. text() stays until the next
    // connect.
    void abort();

private:
    bool open(int family, const void *a, socklen_t len);
    bool fill(int64_t deadline);
    void reset();

    int fd_ = -1;
    int err_ = 0;
    bool closed_ = false;
    std::string buf_;
    size_t from_ = 0;
};

// 127.0.0.1:port.
sockaddr_in loopback(int port);
// A client connected to 127.0.0.1:port with Nagle off, or -1.
int tcp_connect(int port);
// Sends all of `n` bytes; false on an error.
bool send_all(int fd, const char *p, size_t n);
// Reads until what was read ends with `marker`; false on an error or the
// peer's close.
bool read_until(int fd, const char *marker, std::string *got);
// Reads `want` bytes; false on an error or the peer's close.
bool read_exact(int fd, size_t want);

}  // namespace wct
