// SPDX-License-Identifier: MIT
// wlcoord-cli: the operator client of the daemon's command shell.
//
// Speaks the shell's machine mode (see docs/shell.md): "\x01machine" first,
// then one command line at a time; the output of a command ends at the
// line "\x01end STATUS PATH". One-shot with command words, interactive
// without (the line input of cli.h: libedit's line editing, history and
// completion when the build has it). A shell that does not answer within
// the wait (-t) is given up with a status of its own.
//
// Written against the C library alone, as the daemon is: a one-shot query
// is over in about the time of its round trip, and libstdc++ would double
// it (mapping and relocating it costs more than the query).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.h"
#include "cli_listener.h"
#include "wlcoord/version.h"

volatile sig_atomic_t cli_signal;

void cli_buf_add(cli_buf *b, const char *p, size_t n)
{
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n + 1)
            cap *= 2;
        char *q = static_cast<char *>(realloc(b->p, cap));
        if (!q) {
            fputs("wlcoord-cli: out of memory\n", stderr);
            exit(1);
        }
        b->p = q;
        b->cap = cap;
    }
    memcpy(b->p + b->len, p, n);
    b->len += n;
    b->p[b->len] = '\0';
}

void cli_buf_free(cli_buf *b)
{
    free(b->p);
    *b = cli_buf{};
}

bool cli_read_plain_line(char *line, size_t cap, bool *too_long)
{
    *too_long = false;
    int ch;
    size_t n = 0, kept = 0;
    while ((ch = getc(stdin)) != EOF && ch != '\n')
        if (n++ <= kCommandLineMax && kept + 1 < cap)   // one byte over is kept to tell
            line[kept++] = (char)ch;
    line[kept] = '\0';
    if (n == 0 && ch == EOF)
        return false;
    while (kept > 0 && line[kept - 1] == '\r')
        line[--kept] = '\0';
    if (n > kCommandLineMax + 1 || kept > kCommandLineMax) {
        *too_long = true;
        line[0] = '\0';
    }
    return true;
}

namespace {

constexpr char kDefaultSocket[] = WLCOORD_SHELL_SOCKET;  // the build's choice
constexpr size_t kProtoLineMax = 4096;   // a protocol line is short
constexpr size_t kGreetingMax = 65536;   // banner and prompt before the handshake answer
constexpr size_t kHoldMax = 1 << 20;     // output held back to learn its status first
constexpr int kWaitDefaultS = 30;        // for an answer of the shell
constexpr int kWaitMaxS = 86400;

// Exit statuses (wlcoord-cli(1)).
constexpr int kFailed = 1;    // refused, unknown, not reachable
constexpr int kUsage = 2;     // bad options
constexpr int kNoAnswer = 3;  // the shell did not answer in time

int g_wait_s = kWaitDefaultS;

bool stopping() { return cli_signal != 0 && cli_signal != SIGINT; }

const char kUsageHead[] =
    "usage: wlcoord-cli [-j] [-t SECONDS] [-s PATH | -p PORT] [COMMAND WORD...]\n"
    "\n"
    "Operator client of the wlcoord daemon's command shell, reached through\n"
    "the daemon's Unix socket ($WCR_SHELL_SOCKET, else " WLCOORD_SHELL_SOCKET ")\n"
    "or, with -p, through 127.0.0.1.\n"
    "\n"
    "With command words, runs that one command (for example\n"
    "\"wlcoord-cli services status\"), prints its output and exits: 0 when the\n"
    "command ran, 1 when the shell did not know it or could not be reached,\n"
    "or the command refused, is not supported or was given a wrong argument,\n"
    "3 when the shell did not answer in time.\n";

const char kUsageOptions[] =
    "\n"
    "options:\n"
    "  -s PATH     the daemon's shell socket\n"
    "  -p PORT     the shell's TCP port on 127.0.0.1 instead (the daemon's\n"
    "              default is 7797)\n"
    "  -j, --json  commands that have a machine form print it as JSON\n"
    "              (\"services show\", \"version\", \"radio show\"); others\n"
    "              then fail\n"
    "  -t SECONDS  how long to wait for the shell to answer (default 30;\n"
    "              0 waits for ever)\n"
    "  -v, --version  the version of wlcoord-cli\n"
    "  -h, --help  this text\n";

// Writes what the shell sent with every byte that is not printable ASCII,
// a line feed or a tab shown as \xNN: nothing the shell (or whatever
// answers in its place) sends can drive the operator's terminal.
void put_clean(FILE *f, const char *t, size_t n)
{
    char out[4096 + 4];
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)t[i];
        if ((ch >= 0x20 && ch < 0x7f) || ch == '\n' || ch == '\t')
            out[o++] = (char)ch;
        else
            o += (size_t)snprintf(out + o, 5, "\\x%02x", ch);
        if (o >= 4096) {
            fwrite(out, 1, o, f);
            o = 0;
        }
    }
    fwrite(out, 1, o, f);
}

void put_clean(FILE *f, const cli_buf &b) { put_clean(f, b.p, b.len); }

struct Reply {
    int status = -1;   // -1: the connection ended first
    char path[kProtoLineMax] = "/";
    bool bye = false;
};

// The connection to the shell. Its reads and writes wait at most g_wait_s
// (SO_RCVTIMEO, SO_SNDTIMEO); a wait that ran out is remembered.
struct Conn {
    int fd;
    bool timed_out = false;
    char buf[16384];
    size_t at = 0, len = 0;

    bool Send(const char *s, size_t n)
    {
        size_t off = 0;
        while (off < n) {
            ssize_t w = send(fd, s + off, n - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                timed_out = true;
            if (w <= 0)
                return false;
            off += (size_t)w;
        }
        return true;
    }
    bool Send(const char *s) { return Send(s, strlen(s)); }

    // Next byte, or -1 at the end of the connection or of the wait.
    int Byte()
    {
        if (at == len) {
            ssize_t n;
            do
                n = recv(fd, buf, sizeof buf, 0);
            while (n < 0 && errno == EINTR && !stopping());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                timed_out = true;
            if (n <= 0)
                return -1;
            at = 0;
            len = (size_t)n;
        }
        return (unsigned char)buf[at++];
    }

    // Text up to the next protocol line, which goes to *proto (without its
    // marker and line end). Text is handed to `out(p, n)` piecewise. False
    // at the end of the connection.
    template <typename Out> bool Until(cli_buf *proto, Out out)
    {
        char text[4096];
        size_t n = 0;
        for (;;) {
            int c = Byte();
            if (c < 0) {
                out(text, n);
                return false;
            }
            if (c == 1)
                break;
            text[n++] = (char)c;
            if (n == sizeof text) {
                out(text, n);
                n = 0;
            }
        }
        out(text, n);
        proto->len = 0;
        cli_buf_add(proto, "", 0);
        for (;;) {
            int c = Byte();
            if (c < 0)
                return false;
            if (c == '\n')
                return true;
            if (proto->len < kProtoLineMax) {
                char ch = (char)c;
                cli_buf_add(proto, &ch, 1);
            }
        }
    }
};

bool starts(const cli_buf &b, const char *prefix)
{
    return b.p && strncmp(b.p, prefix, strlen(prefix)) == 0;
}

// Says why the shell is lost: it did not answer in time, or it closed.
// Returns the exit status that tells which.
int lost(bool timed_out)
{
    if (timed_out) {
        fprintf(stderr, "wlcoord-cli: the shell did not answer within %d s; giving up (-t sets the wait)\n",
                g_wait_s);
        return kNoAnswer;
    }
    fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
    return kFailed;
}

// A connection that waits at most g_wait_s for each read and write, and
// for the connect itself (a daemon that stopped taking connections fills
// its queue, and connect then waits).
int open_socket(int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "wlcoord-cli: socket: %s\n", strerror(errno));
        return -1;
    }
    timeval tv{g_wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// connect, again after a signal; 0 or the errno.
int connect_to(int fd, const sockaddr *a, socklen_t len)
{
    int r;
    do
        r = connect(fd, a, len);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// What a connect's errno means when the wait ran out (AF_UNIX says
// EAGAIN, TCP EINPROGRESS): the exit status, after saying so.
int connect_failed(int fd, int err, const char *what, const char *where, size_t where_len,
                   const char *hint)
{
    close(fd);
    if (err == EAGAIN || err == EINPROGRESS)
        return lost(true);
    fprintf(stderr, "wlcoord-cli: cannot connect to %s", what);
    put_clean(stderr, where, where_len);
    fprintf(stderr, ": %s%s\n", strerror(err), hint);
    return kFailed;
}

// The descriptor, or -(exit status).
int connect_shell(int port)
{
    int fd = open_socket(AF_INET);
    if (fd < 0)
        return -kFailed;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = connect_to(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (err == 0)
        return fd;
    char where[16];
    int n = snprintf(where, sizeof where, ":%d", port);
    return -connect_failed(fd, err, "127.0.0.1", where, (size_t)n, "");
}

int connect_socket(const char *path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof a.sun_path) {
        fprintf(stderr, "wlcoord-cli: socket path is empty or longer than %zu bytes\n",
                sizeof a.sun_path - 1);
        return -kFailed;
    }
    memcpy(a.sun_path, path, n + 1);
    int fd = open_socket(AF_UNIX);
    if (fd < 0)
        return -kFailed;
    int err = connect_to(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (err == 0)
        return fd;
    return -connect_failed(fd, err, "", path, n,
                           err == ENOENT || err == ECONNREFUSED
                               ? " (is the daemon running? -s names another socket, -p a TCP port)"
                               : "");
}

// What the shell said instead of serving us ("busy: ...", "refused: ..."),
// without the banner and prompt.
void report_greeting(const cli_buf &said)
{
    size_t n = said.len;
    const char *prompt = said.p ? strstr(said.p, "wlcoord> ") : nullptr;
    if (prompt)
        n = (size_t)(prompt - said.p);
    while (n > 0 && (said.p[n - 1] == '\n' || said.p[n - 1] == ' '))
        n--;
    if (n == 0) {
        fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
        return;
    }
    fputs("wlcoord-cli: ", stderr);
    put_clean(stderr, said.p, n);
    fputs("\n", stderr);
}

// Runs a request or command and throws its output away, up to its end
// marker; 0, or the exit status after saying what went wrong.
int ask_quietly(Conn &c, const char *line)
{
    if (!c.Send(line)) {
        if (c.timed_out)
            return lost(c.timed_out);
        fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
        return kFailed;
    }
    cli_buf proto;
    int rc = 0;
    for (;;) {
        if (!c.Until(&proto, [](const char *, size_t) {})) {
            rc = lost(c.timed_out);
            break;
        }
        if (starts(proto, "end "))
            break;
    }
    cli_buf_free(&proto);
    return rc;
}

// 0 once the shell is in machine mode, else the exit status.
int handshake(Conn &c)
{
    // A shell that turns us away may have closed before the request
    // arrives (a Unix socket then fails the write at once); what it said
    // is still there to read.
    bool sent = c.Send("\x01machine\n");
    int send_err = errno;
    cli_buf said, proto;
    int rc = 0;
    for (;;) {
        bool ok = c.Until(&proto, [&](const char *t, size_t n) {
            if (said.len < kGreetingMax)
                cli_buf_add(&said, t, n);
        });
        if (!ok) {
            if (c.timed_out)
                rc = lost(c.timed_out);
            else if (!sent && said.len == 0)
                fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(send_err));
            else
                report_greeting(said);
            rc = rc ? rc : kFailed;
            break;
        }
        if (proto.p && strcmp(proto.p, "machine ok") == 0)
            break;
    }
    cli_buf_free(&said);
    cli_buf_free(&proto);
    return rc;
}

// Reads one command's output up to its end marker. Output of a command
// that ran goes to stdout; the shell's complaints go to stderr. A refusal
// the shell gave no text for is said here, so that the operator learns of
// it.
Reply read_reply(Conn &c)
{
    Reply r;
    cli_buf held, proto;
    bool streaming = false;
    auto out = [&](const char *t, size_t n) {
        if (streaming) {
            put_clean(stdout, t, n);
            return;
        }
        cli_buf_add(&held, t, n);
        if (held.len > kHoldMax) {   // long output: it ran; no need to hold it back
            streaming = true;
            put_clean(stdout, held);
            held.len = 0;
        }
    };
    for (;;) {
        if (!c.Until(&proto, out)) {
            put_clean(stdout, held);
            break;
        }
        if (starts(proto, "end ")) {
            char *end;
            r.status = (int)strtol(proto.p + 4, &end, 10);
            snprintf(r.path, sizeof r.path, "%s", *end == ' ' ? end + 1 : "/");
            put_clean(r.status == 0 ? stdout : stderr, held);
            if (r.status == 4 && held.len == 0)
                fputs("wlcoord-cli: refused (status 4); see the daemon's log\n", stderr);
            else if (r.status == 5 && held.len == 0)
                fputs("wlcoord-cli: a missing, unknown or invalid argument (status 5)\n", stderr);
            fflush(stdout);
            break;
        }
        if (strcmp(proto.p, "bye") == 0)   // the session ends after this command
            r.bye = true;
    }
    cli_buf_free(&held);
    cli_buf_free(&proto);
    return r;
}

bool command_line_ok(const char *line)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
            return false;
    return true;
}

// One write for the line and its end: two would wait for the shell's
// delayed acknowledgement over TCP.
bool send_line(Conn &c, const char *line)
{
    cli_buf b;
    cli_buf_add(&b, line, strlen(line));
    cli_buf_add(&b, "\n", 1);
    bool ok = c.Send(b.p, b.len);
    cli_buf_free(&b);
    return ok;
}

int one_shot(Conn &c, const char *line)
{
    if (!command_line_ok(line)) {
        fprintf(stderr, "wlcoord-cli: command words may not hold control characters\n");
        return kFailed;
    }
    if (!send_line(c, line)) {
        if (c.timed_out)
            return lost(c.timed_out);
        fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
        return kFailed;
    }
    Reply r = read_reply(c);
    if (r.status < 0)
        return lost(c.timed_out);
    return r.status == 0 ? 0 : kFailed;
}

// ---------------------------------------------------------------- interactive

// For the line input (cli_ask): a command's or request's output.
int ask(void *arg, const char *line, cli_buf *out)
{
    Conn &c = *static_cast<Conn *>(arg);
    if (!send_line(c, line))
        return -1;
    cli_buf proto;
    int status = -1;
    for (;;) {
        if (!c.Until(&proto, [&](const char *t, size_t n) { cli_buf_add(out, t, n); }))
            break;
        if (starts(proto, "end ")) {
            status = atoi(proto.p + 4);
            break;
        }
    }
    cli_buf_free(&proto);
    return status;
}

bool blank(const char *line) { return line[strspn(line, " \t")] == '\0'; }

// "quit" or "exit" alone on the line: the operator leaves the cli.
bool leaves(const char *line)
{
    line += strspn(line, " \t");
    size_t n = strcspn(line, " \t");
    bool word = (n == 4 && strncmp(line, "quit", 4) == 0) || (n == 4 && strncmp(line, "exit", 4) == 0);
    return word && blank(line + n);
}

int interactive(Conn &c)
{
    bool tty = isatty(STDIN_FILENO);
    if (tty)
        cli_edit_begin(ask, &c);
    char menu[kProtoLineMax] = "/";   // the menu the shell has us in
    char line[kCommandLineMax + 2];
    int rc = 0;
    for (;;) {
        bool too_long = false;
        if (tty) {
            char prompt[sizeof menu + 16];
            snprintf(prompt, sizeof prompt, "wlcoord%s> ", strcmp(menu, "/") == 0 ? "" : menu);
            bool got = cli_edit_read(prompt, menu, line, sizeof line, &too_long);
            if (cli_signal == SIGINT) {   // the line is dropped, a fresh prompt follows
                cli_signal = 0;
                fputs("^C\n", stdout);
                fflush(stdout);
                continue;
            }
            if (!got || stopping())
                break;
        } else if (!cli_read_plain_line(line, sizeof line, &too_long)) {
            break;
        }
        // A line not sent fails a script as a command the shell refused;
        // a long one in the shell's own words, which it would have said.
        if (too_long) {
            fprintf(stderr, "line too long (more than %zu bytes), ignored\n", kCommandLineMax);
            if (!tty)
                rc = kFailed;
            continue;
        }
        if (blank(line))
            continue;
        if (!command_line_ok(line)) {
            fprintf(stderr, "wlcoord-cli: a command may not hold control characters\n");
            if (!tty)
                rc = kFailed;
            continue;
        }
        if (tty)
            cli_edit_keep(line);
        if (leaves(line))
            break;
        if (!send_line(c, line)) {
            if (c.timed_out) {
                rc = lost(c.timed_out);
            } else {
                fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
                rc = kFailed;
            }
            break;
        }
        Reply r = read_reply(c);
        if (stopping())
            break;
        if (cli_signal == SIGINT)   // during a command: it runs on in the daemon
            cli_signal = 0;
        if (r.status < 0) {
            rc = lost(c.timed_out);
            break;
        }
        if (r.status != 0 && !tty)
            rc = kFailed;
        snprintf(menu, sizeof menu, "%s", r.path);
        if (r.bye)   // "q" at the top level: the shell said farewell and closes
            break;
    }
    if (tty)
        cli_edit_end();
    if (stopping()) {   // end as the signal asked, now that the history is kept
        int sig = cli_signal;
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return rc;
}

// The value of option `a` (argv[*i]): its rest ("-p7797") or the next
// argument; null when there is none.
const char *option_value(int argc, char **argv, int *i)
{
    const char *a = argv[*i];
    if (a[2])
        return a + 2;
    return *i + 1 < argc ? argv[++*i] : nullptr;
}

// A whole number lo..hi, or -1.
long number(const char *v, long lo, long hi)
{
    char *end = nullptr;
    errno = 0;
    long n = v && *v ? strtol(v, &end, 10) : -1;
    return !v || !*v || errno || *end || n < lo || n > hi ? -1 : n;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;   // 0: the Unix socket
    const char *env_socket = getenv("WCR_SHELL_SOCKET");
    const char *socket_path = env_socket && *env_socket ? env_socket : kDefaultSocket;
    bool json = false;
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(kUsageHead, stdout);
            fputs(cli_edit_usage, stdout);
            fputs(kUsageOptions, stdout);
            return 0;
        }
        if (strcmp(a, "-v") == 0 || strcmp(a, "--version") == 0) {
            printf("wlcoord-cli %s\n", WLCOORD_VERSION);
            return 0;
        }
        if (strcmp(a, "-j") == 0 || strcmp(a, "--json") == 0) {
            json = true;
            continue;
        }
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (strncmp(a, "-p", 2) == 0) {
            long p = number(option_value(argc, argv, &i), 1, 65535);
            if (p < 0) {
                fprintf(stderr, "wlcoord-cli: -p needs a port number 1..65535\n");
                return kUsage;
            }
            port = (int)p;
            continue;
        }
        if (strncmp(a, "-t", 2) == 0) {
            long t = number(option_value(argc, argv, &i), 0, kWaitMaxS);
            if (t < 0) {
                fprintf(stderr, "wlcoord-cli: -t needs a number of seconds 0..%d (0: no limit)\n",
                        kWaitMaxS);
                return kUsage;
            }
            g_wait_s = (int)t;
            continue;
        }
        if (strncmp(a, "-s", 2) == 0) {
            const char *v = option_value(argc, argv, &i);
            if (!v || !*v) {
                fprintf(stderr, "wlcoord-cli: -s needs the path of the shell's socket\n");
                return kUsage;
            }
            socket_path = v;
            port = 0;
            continue;
        }
        if (a[0] == '-' && a[1]) {
            fprintf(stderr, "wlcoord-cli: unknown option '%s' (try --help)\n", a);
            return kUsage;
        }
        break;
    }
    int fd = port ? connect_shell(port) : connect_socket(socket_path);
    if (fd < 0)
        return -fd;
    Conn c{fd};
    int rc = 0;
    if (port ? !cli_listener_trusted(fd, port) : !cli_socket_trusted(fd, socket_path))
        rc = kFailed;
    if (rc == 0)
        rc = handshake(c);
    if (rc == 0 && json)
        rc = ask_quietly(c, "\x01json\n");
    if (rc == 0 && i == argc) {
        rc = interactive(c);
    } else if (rc == 0) {
        cli_buf line;   // the words, joined by single blanks
        for (; i < argc; i++) {
            if (line.len)
                cli_buf_add(&line, " ", 1);
            cli_buf_add(&line, argv[i], strlen(argv[i]));
        }
        rc = one_shot(c, line.p);
        cli_buf_free(&line);
    }
    close(fd);
    return rc;
}
