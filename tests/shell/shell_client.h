// SPDX-License-Identifier: MIT
// Test client of the command shell: a loopback TCP connection with reads
// that wait for a marker up to a deadline.
#ifndef TESTS_SHELL_CLIENT_H
#define TESTS_SHELL_CLIENT_H

#include <string>

struct ShellReply {
    std::string out;    // the command's output
    int status = -1;    // from the end marker; -1: no marker came
    std::string path;   // menu current after the command
};

class ShellClient {
  public:
    static constexpr int kWaitMs = 10000;

    ShellClient() = default;
    ShellClient(const ShellClient &) = delete;
    ShellClient &operator=(const ShellClient &) = delete;
    ~ShellClient() { Close(); }

    bool Connect(int port);
    bool ConnectUnix(const std::string &path);
    bool Send(const std::string &bytes);
    // Reads until `marker` has arrived; returns what came before it (the
    // marker is consumed). False when the connection ended or the deadline
    // passed first; what came is then in Pending().
    bool ReadUntil(const std::string &marker, std::string *before, int wait_ms = kWaitMs);
    // Reads until the peer closes. False at the deadline.
    bool ReadToEof(std::string *all, int wait_ms = kWaitMs);
    // Switches to machine mode (skipping banner and prompt).
    bool Machine();
    // One command in machine mode.
    ShellReply Cmd(const std::string &line);
    // Waits for the next end marker (after a Send of a whole line).
    ShellReply Reply();
    // Ends the connection and waits until the shell has closed its side,
    // so the session's place is free again.
    void Close();
    // Closes at once, whatever is unread.
    void Abort();

    int fd() const { return fd_; }
    const std::string &Pending() const { return buf_; }

  private:
    int Fill(int wait_ms);   // 1 data, 0 eof, -1 timeout/error

    int fd_ = -1;
    std::string buf_;
};

#endif
