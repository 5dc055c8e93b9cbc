// SPDX-License-Identifier: MIT
#include "shell.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "plugcheck.h"

namespace pc {

namespace {

// Talks to the daemon's shell over a stream socket and parses the JSON it returns. Session::open()
// connects, switches the shell to machine mode and, on request, to JSON mode. After that ask()
// sends one line and alternates readable() and feed() until take() can cut a whole reply out of
// buf_. That buffer links the steps: feed() appends at its end and take() removes from its front,
// so bytes past one reply stay for the next. json_parse() runs a recursive-descent Parser over a
// text and fills a Json tree, which Json::get() searches by key.
constexpr size_t kReplyMax = 1u << 20;  // `services show` is a line of a few hundred bytes

// Waits for `fd` to be readable until `deadline`; false at the deadline.
bool readable(int fd, int64_t deadline)
{
    for (;;) {
        // Recomputed on each pass, so a poll cut short by a signal waits only for the time that is
        // left.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        // A hang-up or socket error also makes poll return a positive count; the recv in feed()
        // then tells it from data.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

Session::~Session() { close(); }

void Session::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Bytes left from an old connection must not be taken for a reply on the next one.
    buf_.clear();
}

bool Session::open(const std::string &socket_path, int port, bool json, int timeout_ms,
                   std::string *err)
{
    close();
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The comparison is >= because the copy below includes the terminating NUL: a path of exactly
    // sizeof sun_path bytes would not fit.
    if (socket_path.size() >= sizeof a.sun_path) {
        *err = "shell socket path too long: " + socket_path;
        return false;
    }
    memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // In a user namespace the daemon serves no socket below folders
        // whose owners it does not know; its TCP port is private to the
        // network namespace.
        int e = errno;
        ::close(fd_);
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_port = htons((uint16_t)port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Created blocking, unlike the Unix socket, so that connect returns a final result rather
        // than EINPROGRESS; O_NONBLOCK is set afterwards because feed() reads until EAGAIN.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
            fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
            *err = strf("cannot connect to the daemon's shell, neither %s (%s) nor 127.0.0.1:%d "
                        "(%s)",
                        socket_path.c_str(), strerror(e), port, strerror(errno));
            close();
            return false;
        }
    }
    if (fd_ < 0) {
        *err = strf("socket: %s", strerror(errno));
        return false;
    }
    // Covers only the wait for machine mode; the JSON request below gets a fresh timeout_ms of its
    // own, so open() can take longer than timeout_ms.
    int64_t deadline = now_ms() + timeout_ms;
    // The banner and prompt come before the answer to the mode request.
    if (!send("\x01machine")) {
        *err = strf("cannot write to the daemon's shell: %s", strerror(errno));
        close();
        return false;
    }
    size_t at;
    // Searches the whole buffer each time, so an acknowledgement split over several reads is still
    // found.
    while ((at = buf_.find("\x01machine ok\n")) == std::string::npos) {
        if (!readable(fd_, deadline) || !feed()) {
            *err = "the daemon's shell did not enter machine mode: " + buf_.substr(0, 200);
            close();
            return false;
        }
    }
    // Drops the banner, the prompt and the acknowledgement, whose length is 12: the \x01 byte,
    // "machine", a space, "ok" and the newline. What follows is the start of the next reply.
    buf_.erase(0, at + 12);
    std::string text;
    int status;
    if (json && (!ask("\x01json", timeout_ms, &text, &status) || status != 0)) {
        *err = "the daemon's shell refused JSON mode: " + text;
        close();
        return false;
    }
    return true;
}

bool Session::send(const std::string &line)
{
    std::string l = line + "\n";
    size_t off = 0;
    int64_t deadline = now_ms() + 5000;
    while (off < l.size()) {
        // The socket may accept only part of the line, hence the offset; MSG_NOSIGNAL turns a
        // closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = ::send(fd_, l.data() + off, l.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The socket's send buffer is full: wait for room, within the 5 seconds allowed for
            // the whole line.
            struct pollfd p = {fd_, POLLOUT, 0};
            if (deadline > now_ms() && poll(&p, 1, (int)(deadline - now_ms())) >= 0)
                continue;
        }
        return false;
    }
    return true;
}

// Reads all that is available without waiting. True means the socket is drained and still open,
// even if nothing arrived; false means end of stream, an error or a buffer that would pass
// kReplyMax.
bool Session::feed()
{
    if (fd_ < 0)
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            if (buf_.size() + (size_t)n > kReplyMax)
                return false;
            buf_.append(chunk, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Cuts one complete reply from the front of buf_, or returns false and leaves buf_ as it was. With
// "up\n\x01end 0\n" the marker is at 3, the status is read from offset 3 + 5 = 8, text becomes
// "up\n" and buf_ ends empty. The marker literal is split in two because the "e" would otherwise
// be read as another hex digit of \x01.
bool Session::take(std::string *text, int *status)
{
    // The first end marker at the start of a line ends the reply.
    size_t at = buf_.find("\x01"
                          "end ");
    while (at != std::string::npos && at > 0 && buf_[at - 1] != '\n')
        at = buf_.find("\x01"
                       "end ",
                       at + 1);
    if (at == std::string::npos)
        return false;
    // Without the newline the status may have arrived only in part, so its digits are not read
    // yet.
    size_t eol = buf_.find('\n', at);
    if (eol == std::string::npos)
        return false;
    *status = atoi(buf_.c_str() + at + 5);
    *text = buf_.substr(0, at);
    buf_.erase(0, eol + 1);
    return true;
}

// Replies are matched to commands by order alone: take() returns the oldest complete one in buf_.
// It runs before the first wait, since a reply already buffered would not make the socket readable
// again.
bool Session::ask(const std::string &line, int timeout_ms, std::string *text, int *status)
{
    if (fd_ < 0 || !send(line))
        return false;
    int64_t deadline = now_ms() + timeout_ms;
    while (!take(text, status))
        if (!readable(fd_, deadline) || !feed())
            return false;
    return true;
}

// JSON as `services show` writes it: ASCII with \u escapes.
namespace {

// Each method reads at p and moves it past what it accepted; end bounds every read. After a
// failure p may stand anywhere and the output may be partly filled, so the whole parse is given
// up.
struct Parser {
    const char *p, *end;
    int depth = 0;

    void ws()
    {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            p++;
    }
    bool lit(const char *w)
    {
        size_t n = strlen(w);
        if ((size_t)(end - p) < n || memcmp(p, w, n) != 0)
            return false;
        p += n;
        return true;
    }
    // Appends the decoded string to *s, so callers pass an empty one. It fails when the text ends
    // before the closing quote.
    bool str(std::string *s)
    {
        if (p >= end || *p != '"')
            return false;
        for (p++; p < end && *p != '"'; p++) {
            if (*p != '\\') {
                *s += *p;
                continue;
            }
            if (++p >= end)
                return false;
            switch (*p) {
            case 'n':
                *s += '\n';
                break;
            case 't':
                *s += '\t';
                break;
            case 'r':
                *s += '\r';
                break;
            case 'b':
                *s += '\b';
                break;
            case 'f':
                *s += '\f';
                break;
            case 'u': {
                // Here p is on the "u", so five bytes are needed: the letter and four digits.
                if (end - p < 5)
                    return false;
                unsigned c = (unsigned)strtoul(std::string(p + 1, 4).c_str(), nullptr, 16);
                p += 4;
                // UTF-8 of the code unit; the texts read here are ASCII.
                if (c < 0x80) {
                    *s += (char)c;
                } else if (c < 0x800) {
                    *s += (char)(0xc0 | c >> 6);
                    *s += (char)(0x80 | (c & 0x3f));
                } else {
                    *s += (char)(0xe0 | c >> 12);
                    *s += (char)(0x80 | (c >> 6 & 0x3f));
                    *s += (char)(0x80 | (c & 0x3f));
                }
                break;
            }
            // The quote, the backslash and the slash stand for themselves, and so does any letter
            // not listed above.
            default:
                *s += *p;
            }
        }
        if (p >= end)
            return false;
        p++;
        return true;
    }
    bool value(Json *v)
    {
        // Bounds the recursion, and with it the stack, at 32 nested values, the outermost
        // included.
        if (++depth > 32)
            return false;
        ws();
        bool ok = false;
        // Nothing is left after the white space: ok stays false.
        if (p >= end) {
        } else if (*p == '{') {
            v->type = Json::Object;
            p++;
            ws();
            // An empty object is accepted only here. After a comma the loop demands another key,
            // so {"a":1,} fails.
            ok = p < end && *p == '}';
            if (ok)
                p++;
            while (!ok) {
                std::string k;
                Json m;
                ws();
                if (!str(&k))
                    break;
                ws();
                // The order matters: the end test guards the read, and the colon must be consumed
                // before value() parses the member.
                if (p >= end || *p++ != ':' || !value(&m))
                    break;
                v->members.emplace_back(std::move(k), std::move(m));
                ws();
                if (p < end && *p == ',') {
                    p++;
                    continue;
                }
                ok = p < end && *p++ == '}';
                break;
            }
        } else if (*p == '[') {
            v->type = Json::Array;
            p++;
            ws();
            ok = p < end && *p == ']';
            if (ok)
                p++;
            // Same scheme as for objects: after a comma, value() must find an item, so [1,] fails
            // at the bracket.
            while (!ok) {
                Json item;
                if (!value(&item))
                    break;
                v->items.push_back(std::move(item));
                ws();
                if (p < end && *p == ',') {
                    p++;
                    continue;
                }
                ok = p < end && *p++ == ']';
                break;
            }
        } else if (*p == '"') {
            v->type = Json::String;
            ok = str(&v->s);
        } else if (lit("true")) {
            v->type = Json::Bool;
            v->b = ok = true;
        } else if (lit("false")) {
            v->type = Json::Bool;
            ok = true;
        } else if (lit("null")) {
            // Only ok is set; the type keeps the default of a fresh Json.
            ok = true;
        } else {
            char *e = nullptr;
            // The copy keeps strtod within the text and avoids duplicating the whole rest for each
            // number; one longer than 64 characters would be cut there.
            std::string num(p, (size_t)std::min<ptrdiff_t>(end - p, 64));
            v->n = strtod(num.c_str(), &e);
            // When strtod converts nothing, e stays at the start, so an unexpected character is
            // refused here and p does not move.
            ok = e != num.c_str();
            v->type = Json::Number;
            p += e - num.c_str();
        }
        depth--;
        return ok;
    }
};

}  // namespace

// Null when the key is absent, which includes values that are not objects, as their members are
// empty. For a duplicate key the first one wins. The pointer refers into this Json and lasts only
// as long as its members are unchanged.
const Json *Json::get(const char *key) const
{
    for (const auto &m : members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

bool json_parse(const std::string &text, Json *out)
{
    Parser ps{text.data(), text.data() + text.size()};
    *out = Json{};
    if (!ps.value(out))
        return false;
    // White space may follow the value; any other trailing text makes the parse fail, although
    // *out is already filled.
    ps.ws();
    return ps.p == ps.end;
}

}  // namespace pc
