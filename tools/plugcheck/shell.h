// SPDX-License-Identifier: MIT
// A session on the daemon's command shell in its machine mode (see
// docs/shell.md), held open for the whole check so that the daemon's
// threads and descriptors stay the same between measurements, and a reader
// for the JSON of `services show`.
#ifndef TOOLS_PLUGCHECK_SHELL_H
#define TOOLS_PLUGCHECK_SHELL_H

#include <string>
#include <utility>
#include <vector>

namespace pc {

class Session {
public:
    ~Session();
    // Connects to the Unix socket, else to 127.0.0.1:`port`, and enters
    // machine mode (and JSON mode with `json`).
    bool open(const std::string &socket_path, int port, bool json, int timeout_ms,
              std::string *err);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends a command line; its reply is collected by feed().
    bool send(const std::string &line);
    // Reads what has arrived (non-blocking); false once the session ended.
    bool feed();
    // Takes a complete reply: its text and status.
    bool take(std::string *text, int *status);
    // send, then wait up to `timeout_ms` for the reply.
    bool ask(const std::string &line, int timeout_ms, std::string *text, int *status);
    void close();

private:
    int fd_ = -1;
    std::string buf_;
};

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    // Member `key` of an object, or null.
    const Json *get(const char *key) const;
};
bool json_parse(const std::string &text, Json *out);

}  // namespace pc

#endif
