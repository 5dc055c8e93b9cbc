// SPDX-License-Identifier: MIT
// wlcoord-cli: the operator client of the daemon's command shell.
//
// Speaks the shell's machine mode (see docs/shell.md): "\x01machine" first,
// then one command line at a time; the output of a command ends at the
// line "\x01end STATUS PATH". One-shot with command words, interactive
// (libedit line editing, history, completion of menu words) without. A
// build without libedit (WLCOORD_CLI_LINE_EDITING 0, chosen at configure
// time) reads a terminal's lines plainly, with the same prompts.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if WLCOORD_CLI_LINE_EDITING
#include <editline/readline.h>
#endif

#include "cli_listener.h"
#include "wlcoord/version.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char kDefaultSocket[] = WLCOORD_SHELL_SOCKET;  // the build's choice
constexpr size_t kProtoLineMax = 4096;   // a protocol line is short
constexpr size_t kGreetingMax = 65536;   // banner and prompt before the handshake answer
constexpr size_t kHoldMax = 1 << 20;     // output held back to learn its status first

// A signal taken while interactive: SIGINT cancels the line being typed;
// SIGTERM, SIGHUP and SIGQUIT end the cli once its history is saved.
volatile sig_atomic_t g_signal;

bool g_stopping() { return g_signal != 0 && g_signal != SIGINT; }

const char kUsage[] =
    "usage: wlcoord-cli [-j] [-s PATH | -p PORT] [COMMAND WORD...]\n"
    "\n"
    "Operator client of the wlcoord daemon's command shell, reached through\n"
    "the daemon's Unix socket ($WCR_SHELL_SOCKET, else " WLCOORD_SHELL_SOCKET ")\n"
    "or, with -p, through 127.0.0.1.\n"
    "\n"
    "With command words, runs that one command (for example\n"
    "\"wlcoord-cli services status\"), prints its output and exits: 0 when the\n"
    "command ran, 1 when the shell did not know it or could not be reached,\n"
    "or the command refused, is not supported or was given a wrong argument.\n"
#if WLCOORD_CLI_LINE_EDITING
    "Without command words, reads commands interactively, with line editing,\n"
    "history (~/.wlcoord_history) and TAB completion of menu words; \"q\" leaves\n"
    "a menu and, at the top level, the shell; TAB also completes \"all\" and\n"
    "the service names after reinit, restart, start and stop. Ctrl-C drops\n"
    "the line being typed; the history is saved however the cli ends\n"
    "(Ctrl-D, q, a lost shell, SIGTERM, SIGHUP). When standard input is not a\n"
#else
    "Without command words, reads commands interactively (this build has no\n"
    "line editing); \"q\" leaves a menu and, at the top level, the shell.\n"
    "When standard input is not a\n"
#endif
    "terminal, its lines are run one after the other without prompts.\n"
    "\n"
    "options:\n"
    "  -s PATH     the daemon's shell socket\n"
    "  -p PORT     the shell's TCP port on 127.0.0.1 instead (the daemon's\n"
    "              default is 7797)\n"
    "  -j, --json  commands that have a machine form print it as JSON\n"
    "              (\"services show\", \"version\"); others then fail\n"
    "  --version   the version of wlcoord-cli\n"
    "  -h, --help  this text\n";

// Writes what the shell sent with every byte that is not printable ASCII,
// a line feed or a tab shown as \xNN: nothing the shell (or whatever
// answers in its place) sends can drive the operator's terminal.
void put_clean(FILE *f, const std::string &t)
{
    std::string o;
    o.reserve(t.size());
    for (unsigned char ch : t) {
        if ((ch >= 0x20 && ch < 0x7f) || ch == '\n' || ch == '\t') {
            o += (char)ch;
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", ch);
            o += esc;
        }
    }
    fwrite(o.data(), 1, o.size(), f);
}

#if WLCOORD_CLI_LINE_EDITING
// A word completion may type: printable ASCII only.
bool printable(const std::string &t)
{
    for (unsigned char ch : t)
        if (ch < 0x20 || ch >= 0x7f)
            return false;
    return true;
}
#endif

struct Reply {
    int status = -1;         // -1: the connection ended first
    std::string path = "/";
    bool bye = false;
};

class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { close(fd_); }

    bool Send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t w = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            off += (size_t)w;
        }
        return true;
    }

    // Next byte, or -1 at the end of the connection.
    int Byte()
    {
        if (at_ == len_) {
            ssize_t n;
            do
                n = recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR && !g_stopping());
            if (n <= 0)
                return -1;
            at_ = 0;
            len_ = (size_t)n;
        }
        return (unsigned char)buf_[at_++];
    }

    // Text up to the next protocol line, which goes to *proto. Text is
    // handed to `out` piecewise. False at the end of the connection.
    template <typename Out> bool Until(std::string *proto, Out out)
    {
        std::string text;
        for (;;) {
            int c = Byte();
            if (c < 0) {
                out(text);
                return false;
            }
            if (c == 1)
                break;
            text += (char)c;
            if (text.size() >= 4096) {
                out(text);
                text.clear();
            }
        }
        out(text);
        proto->clear();
        for (;;) {
            int c = Byte();
            if (c < 0)
                return false;
            if (c == '\n')
                return true;
            if (proto->size() < kProtoLineMax)
                *proto += (char)c;
        }
    }

  private:
    int fd_;
    char buf_[16384];
    size_t at_ = 0, len_ = 0;
};

int connect_shell(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "wlcoord-cli: socket: %s\n", strerror(errno));
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r;
    do
        r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        fprintf(stderr, "wlcoord-cli: cannot connect to 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int connect_socket(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "wlcoord-cli: socket path is empty or longer than %zu bytes\n",
                sizeof a.sun_path - 1);
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "wlcoord-cli: socket: %s\n", strerror(errno));
        return -1;
    }
    int r;
    do
        r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        fputs("wlcoord-cli: cannot connect to ", stderr);
        put_clean(stderr, path);
        fprintf(stderr, ": %s%s\n", strerror(err),
                err == ENOENT || err == ECONNREFUSED ? " (is the daemon running? -s names another socket, -p a TCP port)" : "");
        close(fd);
        return -1;
    }
    return fd;
}

// What the shell said instead of serving us ("busy: ...", "refused: ..."),
// without the banner and prompt.
void report_greeting(const std::string &said)
{
    std::string s = said;
    size_t p = s.find("wlcoord> ");
    if (p != std::string::npos)
        s.erase(p);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    if (s.empty()) {
        fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
    } else {
        fputs("wlcoord-cli: ", stderr);
        put_clean(stderr, s + "\n");
    }
}

// Asks the session for JSON forms.
bool ask_json(Conn &c)
{
    if (!c.Send("\x01json\n")) {
        fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
        return false;
    }
    std::string proto;
    for (;;) {
        if (!c.Until(&proto, [](const std::string &) {})) {
            fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
            return false;
        }
        if (proto.rfind("end ", 0) == 0)
            return true;
    }
}

bool handshake(Conn &c)
{
    // A shell that turns us away may have closed before the request
    // arrives (a Unix socket then fails the write at once); what it said
    // is still there to read.
    bool sent = c.Send("\x01machine\n");
    int send_err = errno;
    std::string said, proto;
    for (;;) {
        bool ok = c.Until(&proto, [&](const std::string &t) {
            if (said.size() < kGreetingMax)
                said += t;
        });
        if (!ok) {
            if (!sent && said.empty())
                fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(send_err));
            else
                report_greeting(said);
            return false;
        }
        if (proto == "machine ok")
            return true;
    }
}

// Reads one command's output up to its end marker. Output of a command
// that ran goes to stdout; the shell's complaints go to stderr.
Reply read_reply(Conn &c)
{
    Reply r;
    std::string held, proto;
    bool streaming = false;
    auto out = [&](const std::string &t) {
        if (streaming) {
            put_clean(stdout, t);
            return;
        }
        held += t;
        if (held.size() > kHoldMax) {   // long output: it ran; no need to hold it back
            streaming = true;
            put_clean(stdout, held);
            held.clear();
        }
    };
    for (;;) {
        if (!c.Until(&proto, out)) {
            put_clean(stdout, held);
            return r;
        }
        if (proto.rfind("end ", 0) == 0) {
            char *end;
            r.status = (int)strtol(proto.c_str() + 4, &end, 10);
            r.path = *end == ' ' ? std::string(end + 1) : std::string("/");
            put_clean(r.status == 0 ? stdout : stderr, held);
            held.clear();
            fflush(stdout);
            return r;
        }
        if (proto == "bye")   // the session ends after this command
            r.bye = true;
    }
}

bool command_line_ok(const std::string &line)
{
    for (unsigned char ch : line)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
            return false;
    return true;
}

int one_shot(Conn &c, const std::string &line)
{
    if (!command_line_ok(line)) {
        fprintf(stderr, "wlcoord-cli: command words may not hold control characters\n");
        return 1;
    }
    if (!c.Send(line + "\n")) {
        fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
        return 1;
    }
    Reply r = read_reply(c);
    if (r.status < 0) {
        fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
        return 1;
    }
    return r.status == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- interactive

std::string g_path = "/";             // menu the shell has us in

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            j++;
        if (j > i)
            v.push_back(s.substr(i, j - i));
        i = j;
    }
    return v;
}

#if WLCOORD_CLI_LINE_EDITING
std::vector<std::string> g_words;     // "services status", one per command path
std::vector<std::string> g_services;  // service names, from the status table
std::vector<std::string> g_matches;
size_t g_match_at;

bool load_words(Conn &c)
{
    if (!c.Send("\x01words\n"))
        return false;
    std::string list, proto;
    for (;;) {
        if (!c.Until(&proto, [&](const std::string &t) { list += t; }))
            return false;
        if (proto.rfind("end ", 0) == 0)
            break;
    }
    g_words.clear();
    size_t at = 0;
    while (at < list.size()) {
        size_t nl = list.find('\n', at);
        if (nl == std::string::npos)
            nl = list.size();
        if (nl > at && printable(list.substr(at, nl - at)))   // completion types these
            g_words.push_back(list.substr(at, nl - at));
        at = nl + 1;
    }
    return true;
}

// The service names: the first column of the rows of "services status"
// (its layout is fixed: two header lines, then one row per service).
void load_service_names(Conn &c)
{
    if (std::find(g_words.begin(), g_words.end(), "services status") == g_words.end() ||
        !c.Send("services status\n"))
        return;
    std::string table, proto;
    for (;;) {
        if (!c.Until(&proto, [&](const std::string &t) { table += t; }))
            return;
        if (proto.rfind("end ", 0) == 0)
            break;
    }
    if (proto.rfind("end 0 ", 0) != 0)
        return;
    size_t at = 0;
    for (int line = 0; at < table.size(); line++) {
        size_t nl = table.find('\n', at);
        if (nl == std::string::npos)
            nl = table.size();
        std::vector<std::string> cols = split(table.substr(at, nl - at));
        if (line >= 2 && !cols.empty() && printable(cols[0]))
            g_services.push_back(cols[0]);
        at = nl + 1;
    }
}

// Commands of the services menu whose argument is "all" or a service.
bool takes_service(const std::vector<std::string> &at)
{
    if (at.size() != 2 || at[0] != "services")
        return false;
    for (const char *w : {"reinit", "restart", "start", "stop"})
        if (at[1] == w)
            return true;
    return false;
}

char *next_match(const char *, int state)
{
    if (state == 0)
        g_match_at = 0;
    if (g_match_at >= g_matches.size())
        return nullptr;
    return strdup(g_matches[g_match_at++].c_str());
}

char *no_match(const char *, int) { return nullptr; }

// Candidates for the word being typed: the words one level below the
// current menu plus the words typed before it.
char **complete(const char *text, int start, int)
{
    rl_attempted_completion_over = 1;
    std::vector<std::string> at;
    std::string menu = g_path.size() > 1 ? g_path.substr(1) : "";
    for (size_t p; !menu.empty(); menu.erase(0, p == std::string::npos ? menu.size() : p + 1)) {
        p = menu.find('/');
        at.push_back(menu.substr(0, p));
    }
    for (const std::string &w : split(std::string(rl_line_buffer, (size_t)start)))
        at.push_back(w);
    std::string prefix;
    for (const std::string &w : at)
        prefix += w + " ";
    g_matches.clear();
    size_t tl = strlen(text);
    auto add = [&](const std::string &w) {
        if (w.compare(0, tl, text) != 0)
            return;
        for (const std::string &m : g_matches)
            if (m == w)
                return;
        g_matches.push_back(w);
    };
    for (const std::string &full : g_words) {
        if (full.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string rest = full.substr(prefix.size());
        if (!rest.empty() && rest.find(' ') == std::string::npos)
            add(rest);
    }
    if (takes_service(at)) {
        add("all");
        for (const std::string &w : g_services)
            add(w);
    } else if (!at.empty()) {          // the shell's own work in every menu
        for (const char *w : {"h", "help", "q"})
            add(w);
    }
    return rl_completion_matches(text, next_match);
}

// A terminal's line through libedit: editing, history, completion.
bool read_tty_line(const std::string &prompt, std::string *line, bool *too_long)
{
    *too_long = false;   // the shell says so of a long line typed
    char *l = readline(prompt.c_str());
    if (!l)
        return false;
    *line = l;
    free(l);
    return true;
}
#endif

// The shell takes a command line of up to this many bytes, line end not
// counted, and skips a longer one.
constexpr size_t kCommandLineMax = 1024;

// One line of standard input without its line end; false at its end. A
// line longer than the shell takes is read to its end but not kept (the
// input may be anything piped in): *too_long says so.
bool read_plain_line(std::string *line, bool *too_long)
{
    line->clear();
    *too_long = false;
    int ch;
    size_t n = 0;
    while ((ch = getc(stdin)) != EOF && ch != '\n')
        if (n++ <= kCommandLineMax)   // one byte over is kept to tell
            line->push_back((char)ch);
    if (n == 0 && ch == EOF)
        return false;
    while (!line->empty() && line->back() == '\r')
        line->pop_back();
    if (n > kCommandLineMax + 1 || line->size() > kCommandLineMax) {
        *too_long = true;
        line->clear();
    }
    return true;
}

#if !WLCOORD_CLI_LINE_EDITING
// A terminal's line without line editing: the prompt, then a plain read.
bool read_tty_line(const std::string &prompt, std::string *line, bool *too_long)
{
    fputs(prompt.c_str(), stdout);
    fflush(stdout);
    return read_plain_line(line, too_long);
}
#endif

std::string prompt_for(const std::string &path)
{
    return path == "/" ? "wlcoord> " : "wlcoord" + path + "> ";
}

#if WLCOORD_CLI_LINE_EDITING
void on_signal(int sig) { g_signal = sig; }

// Handlers without SA_RESTART: the terminal read returns, so that a
// cancelled line or an end is seen at once. The line editor's own
// handlers stay out (they would pass the signal on to the whole group).
void take_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    rl_catch_signals = 0;
}
#endif

int interactive(Conn &c)
{
    bool tty = isatty(STDIN_FILENO);
    std::string history;
#if WLCOORD_CLI_LINE_EDITING
    if (tty) {
        take_signals();
        load_words(c);
        load_service_names(c);
        rl_readline_name = "wlcoord-cli";
        rl_attempted_completion_function = complete;
        rl_completion_entry_function = no_match;
        using_history();
        stifle_history(500);
        const char *home = getenv("HOME");
        if (home && *home) {
            history = std::string(home) + "/.wlcoord_history";
            read_history(history.c_str());
        }
    }
#endif
    int rc = 0;
    for (;;) {
        std::string line;
        bool too_long = false;
        if (tty) {
            bool got = read_tty_line(prompt_for(g_path), &line, &too_long);
            if (g_signal == SIGINT) {   // the line is dropped, a fresh prompt follows
                g_signal = 0;
                fputs("^C\n", stdout);
                fflush(stdout);
                continue;
            }
            if (!got || g_stopping())
                break;
        } else if (!read_plain_line(&line, &too_long)) {
            break;
        }
        // A line not sent fails a script as a command the shell refused;
        // a long one in the shell's own words, which it would have said.
        if (too_long) {
            fprintf(stderr, "line too long (more than %zu bytes), ignored\n", kCommandLineMax);
            if (!tty)
                rc = 1;
            continue;
        }
        if (split(line).empty())
            continue;
        if (!command_line_ok(line)) {
            fprintf(stderr, "wlcoord-cli: a command may not hold control characters\n");
            if (!tty)
                rc = 1;
            continue;
        }
#if WLCOORD_CLI_LINE_EDITING
        if (tty)
            add_history(line.c_str());
#endif
        if (!c.Send(line + "\n")) {
            fprintf(stderr, "wlcoord-cli: cannot write to the shell: %s\n", strerror(errno));
            rc = 1;
            break;
        }
        Reply r = read_reply(c);
        if (g_stopping())
            break;
        if (g_signal == SIGINT)   // during a command: it runs on in the daemon
            g_signal = 0;
        if (r.status < 0) {
            fprintf(stderr, "wlcoord-cli: the shell closed the connection\n");
            rc = 1;
            break;
        }
        if (r.status != 0 && !tty)
            rc = 1;
        g_path = r.path;
        if (r.bye)   // "q" at the top level: the shell said farewell and closes
            break;
    }
#if WLCOORD_CLI_LINE_EDITING
    if (tty && !history.empty() && write_history(history.c_str()) != 0)
        fprintf(stderr, "wlcoord-cli: cannot save the history in %s: %s\n", history.c_str(),
                strerror(errno));
#endif
    if (g_stopping()) {   // end as the signal asked, now that the history is kept
        int sig = g_signal;
        signal(sig, SIG_DFL);
        raise(sig);
    }
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;   // 0: the Unix socket
    const char *env_socket = getenv("WCR_SHELL_SOCKET");
    std::string socket_path = env_socket && *env_socket ? env_socket : kDefaultSocket;
    bool json = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            printf("wlcoord-cli %s\n", WLCOORD_VERSION);
            return 0;
        }
        if (a == "-j" || a == "--json") {
            json = true;
            continue;
        }
        if (a == "--") {
            i++;
            break;
        }
        if (a == "-p" || a.rfind("-p", 0) == 0) {
            const char *v = a == "-p" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 2;
            char *end = nullptr;
            long p = v ? strtol(v, &end, 10) : 0;
            if (!v || !*v || *end || p < 1 || p > 65535) {
                fprintf(stderr, "wlcoord-cli: -p needs a port number 1..65535\n");
                return 2;
            }
            port = (int)p;
            continue;
        }
        if (a == "-s" || a.rfind("-s", 0) == 0) {
            const char *v = a == "-s" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 2;
            if (!v || !*v) {
                fprintf(stderr, "wlcoord-cli: -s needs the path of the shell's socket\n");
                return 2;
            }
            socket_path = v;
            port = 0;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "wlcoord-cli: unknown option '%s' (try --help)\n", a.c_str());
            return 2;
        }
        break;
    }
    std::string line;
    for (; i < argc; i++)
        line += (line.empty() ? "" : " ") + std::string(argv[i]);

    int fd = port ? connect_shell(port) : connect_socket(socket_path);
    if (fd < 0)
        return 1;
    Conn c(fd);
    if (port ? !cli_listener_trusted(fd, port) : !cli_socket_trusted(fd, socket_path.c_str()))
        return 1;
    if (!handshake(c) || (json && !ask_json(c)))
        return 1;
    return line.empty() ? interactive(c) : one_shot(c, line);
}
