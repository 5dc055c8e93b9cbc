// SPDX-License-Identifier: MIT
// Debug log.
//
// Each call formats one whole line into a bounded buffer on the stack and
// hands it to every sink with a single write(2), so lines of different
// threads never interleave (the file sink is opened O_APPEND).
//
// Sinks: standard error while the process is in the foreground; syslog once
// it has forked (daemon(0,0) forks: a pthread_atfork child handler marks the
// process as detached, and the child's standard error is /dev/null anyway),
// or in the foreground as well with WCR_DBG_SYSLOG=1; and, in every case,
// the file named by WCR_DBG_FILE, opened once. Standard error that is the
// journal's stream (JOURNAL_STREAM names it) gets lines in the journal's
// form: a "<N>" priority in front, no time of our own.
//
// The syslog sink and the journal's stream are what an operator's logger
// keeps, often in a small ring: they take a limited number of lines per
// call site per interval (dbg_syslog.cc). The file and a plain standard
// error stay complete. When no complete sink takes a line, a suppressed
// line costs the limit's check alone: it is not even formatted.
//
// The log never hurts its caller: a sink that cannot take a line at once
// (a full pipe whose reader stalls, a reader that is gone) loses that line,
// the loss is counted and reported in front of the next line it takes, and
// no write raises SIGPIPE. What the arguments contribute to a line is
// written with its control characters escaped, so a name that came from
// outside cannot start a line of its own or drive a terminal.
//
// Thread safety: all functions may be called from any thread. Module names
// per id are published through atomic pointers to interned strings that are
// never freed, so Dbgf takes no lock (writing to a pipe on standard error
// takes one, see put_stderr).
#include "platform/dbg.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "dbg_internal.h"
#include "gen.h"
#include "platform/cmd.h"

static_assert(sizeof(dbg_module) == 20, "dbg_module layout");

volatile int dbg_level[DBG_MAX_IDS] = {1, 1, 1, 1, 1, 1, 1};

namespace {

constexpr int DBG_LINE_MAX = 1024;  // bytes of one line, newline included
constexpr int DBG_NAME_MAX = 32;    // interned module names
constexpr int DBG_NAME_LEN = 24;
constexpr int MODULES = 32;  // dbgModuleFind records
constexpr int DEFAULT_LEVEL = 1;
constexpr int REPORT_MAX = 160;     // "... dbg: N log lines dropped" in front of a line
constexpr int STAMP_LEN = 24;       // "YYYY-MM-DD HH:MM:SS.mmm "
constexpr int NO_OVERRIDE = -1000;  // no run-time level set by the operator
constexpr int SETTING_MAX = 256;    // the level setting kept for "log show"

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // names, modules, sinks set-up

char names[DBG_NAME_MAX][DBG_NAME_LEN];
int name_count;
int name_override[DBG_NAME_MAX];  // NO_OVERRIDE, or the level "log level" set
int override_all = NO_OVERRIDE;
uint64_t case_reported;  // names whose case mismatch was reported
char setting_key[64];    // the level setting seen first, for "log show"
char setting_text[SETTING_MAX];
int setting_seen;
char setting_reported[SETTING_MAX];  // the last setting whose faults were reported
const char *slot_name[DBG_MAX_IDS];  // atomic pointers

dbg_module modules[MODULES + 1];  // the last one is shared overflow
char module_full[MODULES][64];
int module_count;

pthread_once_t sinks_once = PTHREAD_ONCE_INIT;
int file_fd = -1;                                      // WCR_DBG_FILE
unsigned long file_dropped;                            // atomic
pthread_mutex_t err_lock = PTHREAD_MUTEX_INITIALIZER;  // standard error: poll and write
unsigned long err_dropped;                             // atomic
int detached;                                          // atomic
int syslog_on;    // WCR_DBG_SYSLOG=1; set once, before any line
int journal_set;  // JOURNAL_STREAM named a stream; set once
dev_t journal_dev;
ino_t journal_ino;

void on_fork_child()
{
    __atomic_store_n(&detached, 1, __ATOMIC_RELAXED);
    dbg_syslog_forked();
}

// Registered when the library is loaded, so that a fork before the first
// line is still seen.
__attribute__((constructor)) void watch_fork() { pthread_atfork(nullptr, nullptr, on_fork_child); }

// write(2) with SIGPIPE held back on the calling thread. A pipe whose
// reader is gone raises SIGPIPE at the writing thread; the library must not
// change the process's dispositions (a plug-in or a child after exec would
// inherit an ignored SIGPIPE), so the signal is blocked for this one call
// and, when the write raised it, taken back before the mask is restored.
// A SIGPIPE that was already pending for other reasons stays pending.
ssize_t write_nosigpipe(int fd, const iovec *iov, int cnt)
{
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool was_pending = false;
    if (sigismember(&old, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE);
    }
    ssize_t n = writev(fd, iov, cnt);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// What goes in front of a line's module name in one sink: the line's own
// time ("YYYY-MM-DD HH:MM:SS.mmm "), or for the journal a priority "<N>".
struct stamp {
    const char *text;
    int len;
};

// The line that reports `dropped` lost lines into out[0, REPORT_MAX),
// stamped like the line it goes in front of, with its module and id.
// Returns its length, 0 when there is nothing to report.
size_t drop_report(char *out, stamp st, const char *module, int id, unsigned long dropped)
{
    if (dropped == 0)
        return 0;
    const bool journal = st.len > 0 && st.text[0] == '<';
    int n = snprintf(out, REPORT_MAX, "%.*s%s[%d] L0: dbg: %lu log lines dropped\n",
                     journal ? 3 : st.len, journal ? "<3>" : st.text, module, id, dropped);
    return n > 0 && n < REPORT_MAX ? (size_t)n : 0;
}

enum class sink_write { plain, pipe, socket };

// Writes `line` to `fd` in one system call, preceded by the report of the
// lines the sink lost before (`dropped`, an atomic count; null for a text
// that is not a log line) stamped with `st`. A write that fails adds its
// line to the count. The two parts go as an iovec rather than copied into
// one buffer, which keeps this frame small on every thread that logs.
void put_counted(int fd, unsigned long *dropped, sink_write how, stamp st, const char *line,
                 size_t len, const char *module, int id)
{
    unsigned long before = dropped ? __atomic_exchange_n(dropped, 0, __ATOMIC_RELAXED) : 0;
    char report[REPORT_MAX];
    iovec iov[2];
    int cnt = 0;
    size_t n = len;
    if (size_t m = drop_report(report, st, module, id, before)) {
        iov[cnt++] = {report, m};
        n += m;
    }
    iov[cnt++] = {const_cast<char *>(line), len};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)cnt;
    ssize_t w = how == sink_write::pipe     ? write_nosigpipe(fd, iov, cnt)
                : how == sink_write::socket ? sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : writev(fd, iov, cnt);
    if (w != (ssize_t)n && dropped)
        __atomic_fetch_add(dropped, before + 1, __ATOMIC_RELAXED);
}

// Standard error is shared with whoever started the process (a terminal, a
// supervisor's pipe or socket), so its open file description is not ours
// to make non-blocking; what each kind of file needs instead:
// - a regular file or a device other than a terminal never waits for a
//   reader: written at once;
// - a socket: sent with MSG_DONTWAIT | MSG_NOSIGNAL, which make this one
//   call non-blocking and keep SIGPIPE back;
// - a pipe: written only when poll says, without waiting, that it takes
//   data; a pipe that is not full takes a line of up to a page whole,
//   without blocking, and the lock keeps this process's own threads from
//   filling it between one's poll and its write;
// - a terminal: written only when poll says it takes data. A terminal
//   offers no all-or-nothing write, so a line that meets its buffer nearly
//   full waits until the terminal reads; no lock is taken, so that such a
//   wait holds up no other thread.
// A line that cannot go at once is dropped and counted. Without `module`
// the text is not a log line (a set-up message): it is neither counted nor
// preceded by a report.
void put_stderr(stamp stp, const char *line, size_t len, const char *module, int id)
{
    unsigned long *dropped = module ? &err_dropped : nullptr;
    struct stat st;
    if (fstat(2, &st) != 0) {
        if (dropped)
            __atomic_fetch_add(dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    const bool fifo = S_ISFIFO(st.st_mode);
    sink_write how = S_ISSOCK(st.st_mode) ? sink_write::socket
                     : fifo               ? sink_write::pipe
                                          : sink_write::plain;
    if (!fifo && !(S_ISCHR(st.st_mode) && st.st_rdev != makedev(1, 3) && isatty(2))) {
        put_counted(2, dropped, how, stp, line, len, module, id);
        return;
    }
    if (fifo)
        pthread_mutex_lock(&err_lock);
    pollfd p = {2, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
        !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        put_counted(2, dropped, how, stp, line, len, module, id);
    else if (dropped)
        __atomic_fetch_add(dropped, 1, __ATOMIC_RELAXED);
    if (fifo)
        pthread_mutex_unlock(&err_lock);
}

// A line for the journal on standard error: "<N>" in front of it and of
// the note (when there is one), both in the same write. Not inlined, so
// that its buffer is on the stack only on this path.
__attribute__((noinline)) void put_journal(int level, const char *note, int note_len,
                                           const char *body, int body_len, const char *module,
                                           int id)
{
    char jl[REPORT_MAX + DBG_LINE_MAX + 8];
    const int pri = dbg_syslog_priority(level);
    int j = note_len ? snprintf(jl, sizeof jl, "<%d>%.*s\n", pri, note_len, note) : 0;
    j += snprintf(jl + j, sizeof jl - (size_t)j, "<%d>%.*s\n", pri, body_len, body);
    if (j > (int)sizeof jl - 1)
        j = (int)sizeof jl - 1;
    put_stderr(stamp{jl, 3}, jl, (size_t)j, module, id);
}

// A set-up message of the log itself, before any line can carry a prefix.
void setup_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void setup_message(const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof msg - 2)
        n = (int)sizeof msg - 2;
    msg[n++] = '\n';
    put_stderr(stamp{"", 0}, msg, (size_t)n, nullptr, 0);
}

void setup_text(const char *text) { setup_message("%s", text); }

// True when standard error is the stream JOURNAL_STREAM names ("DEV:INO"):
// a child that inherited the variable but not the stream writes plain lines.
bool stderr_is_journal()
{
    if (!__atomic_load_n(&journal_set, __ATOMIC_RELAXED))
        return false;
    struct stat st;
    return fstat(2, &st) == 0 && st.st_dev == journal_dev && st.st_ino == journal_ino;
}

// The settings of the sinks other than the file: WCR_DBG_SYSLOG,
// JOURNAL_STREAM, WCR_DBG_RATELIMIT.
void read_sink_settings()
{
    const char *on = getenv("WCR_DBG_SYSLOG");
    if (on && strcmp(on, "1") == 0)
        syslog_on = 1;
    else if (on && *on && strcmp(on, "0") != 0)
        setup_message(
            "dbg: WCR_DBG_SYSLOG=\"%.80s\": expected 0 or 1; syslog stays off in the foreground",
            on);
    const char *js = getenv("JOURNAL_STREAM");
    unsigned long long dev, ino;
    char end;
    if (js && sscanf(js, "%llu:%llu%c", &dev, &ino, &end) == 2) {
        journal_dev = (dev_t)dev;
        journal_ino = (ino_t)ino;
        journal_set = 1;
    }
    dbg_limit_setup(setup_text);
}

// WCR_DBG_FILE is opened without blocking (a FIFO would otherwise wait for
// a reader for ever) and without following a final symbolic link (root must
// not append to whatever another user's link points at). Only a regular
// file owned by our own user with no second name, or a character device
// such as /dev/null or a tty, is taken; anything else is refused with a
// line and the log goes on without it. The open file description is the
// log's own, so O_NONBLOCK stays on it: a stopped tty answers EAGAIN and
// the line is counted as lost, and nothing taken here raises SIGPIPE.
void open_sinks()
{
    read_sink_settings();
    const char *path = getenv("WCR_DBG_FILE");
    if (!path || !*path)
        return;
    int fd = open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        const bool seen = lstat(path, &st) == 0;  // only to say why
        if (seen && S_ISLNK(st.st_mode))
            setup_message("dbg: WCR_DBG_FILE %s is a symbolic link; not used", path);
        else if (seen && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
            setup_message(
                "dbg: WCR_DBG_FILE %s is not a regular file or a character device; not used", path);
        else
            setup_message("dbg: cannot open WCR_DBG_FILE %s: %s", path, strerror(err));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        setup_message("dbg: cannot examine WCR_DBG_FILE %s: %s", path, strerror(errno));
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        setup_message("dbg: WCR_DBG_FILE %s is not a regular file or a character device; not used",
                      path);
        close(fd);
        return;
    }
    if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
        setup_message("dbg: WCR_DBG_FILE %s is owned by uid %u, not by uid %u; not used", path,
                      (unsigned)st.st_uid, (unsigned)geteuid());
        close(fd);
        return;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        setup_message("dbg: WCR_DBG_FILE %s has %lu hard links; not used", path,
                      (unsigned long)st.st_nlink);
        close(fd);
        return;
    }
    __atomic_store_n(&file_fd, fd, __ATOMIC_RELEASE);
}

// Interns `name` (truncated to DBG_NAME_LEN-1); returns a pointer that stays valid
// for the life of the process. Lock held.
const char *intern_locked(const char *name)
{
    char buf[DBG_NAME_LEN];
    snprintf(buf, sizeof buf, "%s", name);
    for (int i = 0; i < name_count; ++i)
        if (strcmp(names[i], buf) == 0)
            return names[i];
    if (name_count == DBG_NAME_MAX)
        return "?";
    memcpy(names[name_count], buf, sizeof buf);
    name_override[name_count] = NO_OVERRIDE;
    return names[name_count++];
}

// One fault of a level setting: its byte position and what is wrong.
typedef void (*level_fault)(void *ctx, int pos, const char *what);

// A level: an integer from DBG_LEVEL_MIN to DBG_LEVEL_MAX, the whole text.
bool read_level(const char *p, size_t len, int *out)
{
    char digits[12];
    if (len == 0 || len >= sizeof digits)
        return false;
    memcpy(digits, p, len);
    digits[len] = '\0';
    if (!(digits[0] == '-' || (digits[0] >= '0' && digits[0] <= '9')))
        return false;
    char *stop;
    long v = strtol(digits, &stop, 10);
    if (*stop != '\0' || v < DBG_LEVEL_MIN || v > DBG_LEVEL_MAX)
        return false;
    *out = (int)v;
    return true;
}

// Level for `module` from the setting text: "2" sets every module, a list
// "WC=3,PMLO=1" sets the named ones (a bare number in the list is the
// default for the others). Module names match exactly, case included.
// Faulty entries are skipped (the rest applies) and, with `fault`, told.
// `named`, when given, is called with each well-formed NAME=LEVEL entry.
int parse_level(const char *text, const char *module, level_fault fault, void *ctx,
                void (*named)(void *ctx, const char *name, size_t len) = nullptr)
{
    int def = DEFAULT_LEVEL;
    int mine = -1;
    bool mine_set = false;
    if (!text)
        return def;
    const char *p = text;
    char what[128];
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        const int pos = (int)(p - text);
        const char *eq = (const char *)memchr(p, '=', len);
        int v;
        if (len == 0) {
            if (fault)
                fault(ctx, pos, "empty entry");
        } else if (!eq) {
            if (read_level(p, len, &v)) {
                def = v;
            } else if (fault) {
                snprintf(what, sizeof what,
                         "\"%.*s\" is neither a level (%d to %d) nor MODULE=LEVEL",
                         (int)(len > 40 ? 40 : len), p, DBG_LEVEL_MIN, DBG_LEVEL_MAX);
                fault(ctx, pos, what);
            }
        } else if (eq == p) {
            if (fault)
                fault(ctx, pos, "no module name before '='");
        } else {
            const size_t name_len = (size_t)(eq - p);
            const size_t vlen = len - name_len - 1;
            if (!read_level(eq + 1, vlen, &v)) {
                if (fault) {
                    snprintf(what, sizeof what, "\"%.*s\" is not a level (%d to %d)",
                             (int)(vlen > 40 ? 40 : vlen), eq + 1, DBG_LEVEL_MIN, DBG_LEVEL_MAX);
                    fault(ctx, (int)(eq + 1 - text), what);
                }
            } else {
                if (named)
                    named(ctx, p, name_len);
                if (module && name_len == strlen(module) && strncmp(p, module, name_len) == 0) {
                    mine = v;
                    mine_set = true;
                }
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return mine_set ? mine : def;
}

// "YYYY-MM-DD HH:MM:SS" of `sec`, cached per thread: localtime_r takes a
// process-wide lock, once a second is enough.
struct time_cache {
    time_t sec;
    char text[24];
};
__attribute__((tls_model("initial-exec"))) thread_local time_cache tls_time = {-1, {0}};

const char *format_seconds(time_t sec)
{
    time_cache *c = &tls_time;
    if (c->sec != sec) {
        struct tm tm;
        localtime_r(&sec, &tm);
        strftime(c->text, sizeof c->text, "%Y-%m-%d %H:%M:%S", &tm);
        c->sec = sec;
    }
    return c->text;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Appends src[0, n) to out[*len, cap) with every control character
// written as an escape (\n, \t, \r, else \xHH), as far as it fits whole.
// With `own`, the k-th control character of src is written as it stands
// when own[k] is set (the format's own text); controls beyond own_n are
// escaped.
void put_escaped(char *out, int *len, int cap, const char *src, int n, const bool *own = nullptr,
                 int own_n = 0)
{
    static const char hex[] = "0123456789abcdef";
    int o = *len;
    int k = 0;
    for (int i = 0; i < n && o < cap; ++i) {
        unsigned char c = (unsigned char)src[i];
        if (!is_control(c)) {
            out[o++] = (char)c;
            continue;
        }
        if (own && k < own_n && own[k++]) {
            out[o++] = (char)c;
            continue;
        }
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        int w = 4;
        if (c == '\n' || c == '\t' || c == '\r') {
            esc[1] = c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
            w = 2;
        }
        if (o + w > cap)
            break;
        memcpy(out + o, esc, (size_t)w);
        o += w;
    }
    *len = o;
}

// The sources of the control characters a format and its arguments write,
// in the order printf writes them: own[k] tells whether the k-th one is
// the format's own text (true) or comes from an argument (false).
struct control_tags {
    bool own[DBG_LINE_MAX];
    int n;
    void add(bool mine)
    {
        if (n < DBG_LINE_MAX)
            own[n++] = mine;
    }
    void add_text(const char *s, size_t len)
    {
        for (size_t i = 0; i < len && n < DBG_LINE_MAX; ++i)
            if (is_control((unsigned char)s[i]))
                own[n++] = false;
    }
};

// The control characters that a %ls or %lc conversion writes: the
// multibyte text of `ws` (`count` wide characters at most), within
// `prec` bytes when a precision is given. False when a character has no
// multibyte form (printf then fails the whole line).
bool tag_wide(control_tags *t, const wchar_t *ws, size_t count, long prec)
{
    mbstate_t st;
    memset(&st, 0, sizeof st);
    char mb[MB_LEN_MAX];
    long used = 0;
    for (size_t i = 0; i < count && ws[i] != L'\0'; ++i) {
        size_t m = wcrtomb(mb, ws[i], &st);
        if (m == (size_t)-1)
            return false;
        if (prec >= 0 && used + (long)m > prec)
            break;
        used += (long)m;
        t->add_text(mb, m);
    }
    return true;
}

// Walks the format (without its trailing line feeds, `fmt_len` bytes) and
// the arguments it takes, recording where each control character of the
// formatted text comes from: the format's literal text, or the text of a
// %s, %c or %m conversion (numbers and pointers never write one). Nothing
// is formatted here: the line itself is the one vsnprintf of the caller's
// format. Positional arguments are not walked (the caller never sends
// such a format here). A conversion this walk does not know ends it: the
// controls after it are escaped, the safe side.
void tag_controls(control_tags *t, const char *fmt, int fmt_len, va_list *ap, int saved_errno)
{
    t->n = 0;
    const char *p = fmt;
    const char *end = fmt + fmt_len;
    while (p < end) {
        if (*p != '%') {
            if (is_control((unsigned char)*p))
                t->add(true);
            ++p;
            continue;
        }
        ++p;
        if (p < end && *p == '%') {
            ++p;
            continue;
        }
        while (p < end && strchr("-+ #0'", *p))
            ++p;
        if (p < end && *p == '*') {
            (void)va_arg(*ap, int);
            ++p;
        } else {
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        }
        long prec = -1;
        if (p < end && *p == '.') {
            ++p;
            if (p < end && *p == '*') {
                int v = va_arg(*ap, int);
                prec = v < 0 ? -1 : v;
                ++p;
            } else {
                prec = 0;
                while (p < end && *p >= '0' && *p <= '9') {
                    if (prec < DBG_LINE_MAX)
                        prec = prec * 10 + (*p - '0');
                    ++p;
                }
            }
        }
        char len_mod[3] = {0, 0, 0};
        int lm = 0;
        while (p < end && strchr("hlqjzZtL", *p) && lm < 2)
            len_mod[lm++] = *p++;
        if (p >= end)
            return;
        const bool l = len_mod[0] == 'l' && len_mod[1] == '\0';
        const bool ll = (len_mod[0] == 'l' && len_mod[1] == 'l') || len_mod[0] == 'q';
        switch (*p++) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (ll)
                (void)va_arg(*ap, long long);
            else if (l)
                (void)va_arg(*ap, long);
            else if (len_mod[0] == 'j')
                (void)va_arg(*ap, intmax_t);
            else if (len_mod[0] == 'z' || len_mod[0] == 'Z')
                (void)va_arg(*ap, size_t);
            else if (len_mod[0] == 't')
                (void)va_arg(*ap, ptrdiff_t);
            else
                (void)va_arg(*ap, int);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len_mod[0] == 'L')
                (void)va_arg(*ap, long double);
            else
                (void)va_arg(*ap, double);
            break;
        case 'c':
            if (l) {
                const wchar_t wc = (wchar_t)va_arg(*ap, wint_t);
                if (!tag_wide(t, &wc, 1, -1))
                    return;
            } else {
                const char c = (char)va_arg(*ap, int);
                t->add_text(&c, 1);
            }
            break;
        case 's':
            if (l) {
                const wchar_t *ws = va_arg(*ap, const wchar_t *);
                if (ws && !tag_wide(t, ws, (size_t)-1, prec))
                    return;
            } else if (const char *s = va_arg(*ap, const char *)) {
                t->add_text(s, prec < 0 ? strlen(s) : strnlen(s, (size_t)prec));
            }
            break;
        case 'p':
            (void)va_arg(*ap, void *);
            break;
        case 'm': {
            const char *e = strerror(saved_errno);
            t->add_text(e, strlen(e));
            break;
        }
        default:
            return;
        }
    }
}

// put_escaped of raw[0, n), the text of a format with control characters
// of its own, which it writes as they stand. Kept out of format_text so
// that the usual line's stack frame does not carry the tags.
__attribute__((noinline)) void put_own_escaped(char *out, int *len, int cap, const char *raw, int n,
                                               const char *fmt, int fmt_len, va_list *ap,
                                               int saved_errno)
{
    control_tags tags;
    tag_controls(&tags, fmt, fmt_len, ap, saved_errno);
    put_escaped(out, len, cap, raw, n, tags.own, tags.n);
}

// The text of a line into out[*len, cap): the format's own text as it
// stands, what its arguments contribute with control characters escaped,
// without the format's trailing line feeds (the caller ends the line).
// The line is formatted once, by vsnprintf with the caller's format; when
// the format has control characters of its own (a tab, a line feed inside
// it), a walk of the format and a copy of the arguments tells them apart
// from those the arguments wrote.
__attribute__((format(printf, 4, 0))) void format_text(char *out, int *len, int cap,
                                                       const char *fmt, va_list ap)
{
    int fmt_len = (int)strlen(fmt);
    int feeds = 0;
    while (fmt_len > 0 && fmt[fmt_len - 1] == '\n') {
        --fmt_len;
        ++feeds;
    }
    bool own_controls = false;
    for (int i = 0; i < fmt_len && !own_controls; ++i)
        own_controls = is_control((unsigned char)fmt[i]);
    // With positional arguments, escaping all is the safe side.
    own_controls = own_controls && !memchr(fmt, '$', (size_t)fmt_len);
    va_list walk;
    int saved_errno = 0;  // for %m, as vsnprintf sees it
    if (own_controls) {
        va_copy(walk, ap);
        saved_errno = errno;
    }
    char raw[DBG_LINE_MAX];
    int n = vsnprintf(raw, sizeof raw, fmt, ap);
    if (n >= (int)sizeof raw)
        n = (int)sizeof raw - 1;
    for (int i = 0; i < feeds && n > 0 && raw[n - 1] == '\n'; ++i)
        --n;
    if (!own_controls) {
        if (n > 0)
            put_escaped(out, len, cap, raw, n);
        return;
    }
    if (n > 0)
        put_own_escaped(out, len, cap, raw, n, fmt, fmt_len, &walk, saved_errno);
    va_end(walk);
}

struct level_report {
    int id;
    const char *key;
    const char *text;
    const char *module;
};

void report_fault(void *ctx, int pos, const char *what)
{
    const level_report *r = static_cast<const level_report *>(ctx);
    Dbgf(nullptr, r->id, 0, "dbg: %s=\"%s\": at %d: %s; ignored", r->key, r->text, pos, what);
}

// A name that is the module's own but for its case: the entry does not
// apply (names match exactly), which is easy to miss; say so once per module.
void report_case(void *ctx, const char *name, size_t len)
{
    const level_report *r = static_cast<const level_report *>(ctx);
    if (len == strlen(r->module) && strncasecmp(name, r->module, len) == 0 &&
        strncmp(name, r->module, len) != 0)
        Dbgf(nullptr, r->id, 0,
             "dbg: %s=\"%s\": at %d: \"%.*s\" names no module; module names match "
             "exactly (this one is %s); ignored",
             r->key, r->text, (int)(name - r->text), (int)len, name, r->module);
}

// The level of a module set up now: what the operator set at run time,
// else the setting. Lock held.
int level_for_locked(const char *interned, int from_setting)
{
    for (int i = 0; i < name_count; ++i)
        if (names[i] == interned && name_override[i] != NO_OVERRIDE)
            return name_override[i];
    return override_all != NO_OVERRIDE ? override_all : from_setting;
}

}  // namespace

extern "C" int dbgInit1(int id, const dbg_options *opt)
{
    if (id < 0 || id >= DBG_MAX_IDS - 1 || !opt || !opt->module)
        return -1;
    gen_enter(id);
    pthread_once(&sinks_once, open_sinks);
    const char *setting = opt->level_key ? getenv(opt->level_key) : nullptr;
    pthread_mutex_lock(&lock);
    const char *name = intern_locked(opt->module);
    int name_index = -1;
    for (int i = 0; i < name_count && name_index < 0; ++i)
        if (names[i] == name)
            name_index = i;
    // Faults of a setting are told once, not by every thread that reads it;
    // a module's own name in the wrong case, once per module.
    const bool tell = setting && strncmp(setting_reported, setting, sizeof setting_reported) != 0;
    if (tell)
        snprintf(setting_reported, sizeof setting_reported, "%s", setting);
    const bool tell_case =
        setting && name_index >= 0 && name_index < 64 && !(case_reported & (1ull << name_index));
    if (tell_case)
        case_reported |= 1ull << name_index;
    if (!setting_seen && opt->level_key) {
        setting_seen = 1;
        snprintf(setting_key, sizeof setting_key, "%s", opt->level_key);
        snprintf(setting_text, sizeof setting_text, "%s", setting ? setting : "");
    }
    pthread_mutex_unlock(&lock);
    __atomic_store_n(&slot_name[id], name, __ATOMIC_RELEASE);
    level_report r = {id, opt->level_key, setting, opt->module};
    const int from_setting = parse_level(setting, opt->module, tell ? report_fault : nullptr, &r,
                                         tell_case ? report_case : nullptr);
    pthread_mutex_lock(&lock);
    __atomic_store_n(&dbg_level[id], level_for_locked(name, from_setting), __ATOMIC_RELAXED);
    pthread_mutex_unlock(&lock);
    return 0;
}

extern "C" dbg_module *dbgModuleFind(int, const char *name)
{
    pthread_mutex_lock(&lock);
    dbg_module *m = &modules[MODULES];  // shared record: a null name or a full table
    if (name) {
        int i = 0;
        for (; i < module_count; ++i)
            if (strncmp(module_full[i], name, sizeof module_full[i] - 1) == 0)
                break;
        if (i < module_count) {
            m = &modules[i];
        } else if (module_count < MODULES) {
            m = &modules[module_count];
            snprintf(module_full[module_count], sizeof module_full[module_count], "%s", name);
            snprintf(m->name, sizeof m->name, "%s", name);
            m->on = 1;
            ++module_count;
        }
    }
    if (m == &modules[MODULES] && m->name[0] == '\0') {
        snprintf(m->name, sizeof m->name, "shared");
        m->on = 1;
    }
    pthread_mutex_unlock(&lock);
    return m;
}

extern "C" void(Dbgf)(dbg_module *h, int id, int level, const char *fmt, ...)
{
    const unsigned slot = dbg_slot((unsigned)id);
    if (!dbg_enabled((unsigned)id, level) || !fmt)
        return;
    if (h && h->on == 0)
        return;                     // the handle's switch word mutes it
    const int saved_errno = errno;  // a log line leaves errno as it found it
    pthread_once(&sinks_once, open_sinks);

    const char *module = "?";
    if (slot < DBG_MAX_IDS - 1) {
        const char *n = __atomic_load_n(&slot_name[slot], __ATOMIC_ACQUIRE);
        if (n)
            module = n;
    }
    // Which sinks take the line, and whether the limited ones do: a line
    // that only limited sinks would take and that they suppress is not
    // even formatted.
    const bool det = __atomic_load_n(&detached, __ATOMIC_RELAXED);
    const bool to_syslog = det || syslog_on;
    const bool journal = !det && stderr_is_journal();
    const int fd = __atomic_load_n(&file_fd, __ATOMIC_ACQUIRE);
    unsigned long suppressed = 0;
    bool pass = true;
    if (to_syslog || journal) {
        pass = dbg_limit_pass(fmt, &suppressed);
        if (!pass && fd < 0 && (det || journal)) {
            errno = saved_errno;
            return;
        }
    }

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);

    char line[DBG_LINE_MAX];
    int len = snprintf(line, sizeof line, "%s.%03ld %s[%d] L%d: ", format_seconds(ts.tv_sec),
                       ts.tv_nsec / 1000000L, module, id, level);
    if (len < 0)
        return;
    if (len > DBG_LINE_MAX - 2)
        len = DBG_LINE_MAX - 2;
    va_list ap;
    va_start(ap, fmt);
    errno = saved_errno;  // for %m
    format_text(line, &len, DBG_LINE_MAX - 1, fmt, ap);
    va_end(ap);
    line[len++] = '\n';

    if (fd >= 0)
        put_counted(fd, &file_dropped, sink_write::plain, stamp{line, STAMP_LEN}, line, (size_t)len,
                    module, id);

    // The limited sinks get the line without our date (syslog and the
    // journal stamp their own), after a note of what was suppressed.
    const char *body = line + STAMP_LEN;
    const int body_len = len - STAMP_LEN - 1;
    char note[REPORT_MAX];
    int note_len = 0;
    if (pass && suppressed) {
        note_len = snprintf(note, sizeof note, "%s[%d] L%d: dbg: %lu similar lines suppressed",
                            module, id, level, suppressed);
        if (note_len < 0 || note_len >= (int)sizeof note)
            note_len = 0;
    }
    if (journal && pass) {
        put_journal(level, note, note_len, body, body_len, module, id);
    } else if (!det && !journal) {
        put_stderr(stamp{line, STAMP_LEN}, line, (size_t)len, module, id);
    }
    if (to_syslog && pass) {
        if (note_len)
            dbg_syslog_send(level, note, (size_t)note_len, module, id);
        dbg_syslog_send(level, body, (size_t)body_len, module, id);
    }
    errno = saved_errno;
}

// ---------------------------------------------------------------- for the "log" menu

void dbg_sink_state_get(dbg_sink_state *s)
{
    pthread_once(&sinks_once, open_sinks);
    s->detached = __atomic_load_n(&detached, __ATOMIC_RELAXED);
    s->syslog_on = s->detached || syslog_on;
    s->journal = !s->detached && stderr_is_journal();
    s->file_open = __atomic_load_n(&file_fd, __ATOMIC_ACQUIRE) >= 0;
    s->err_dropped = __atomic_load_n(&err_dropped, __ATOMIC_RELAXED);
    s->file_dropped = __atomic_load_n(&file_dropped, __ATOMIC_RELAXED);
}

void dbg_crash_sinks_get(dbg_crash_sinks *s)
{
    const bool det = __atomic_load_n(&detached, __ATOMIC_RELAXED);
    s->journal = !det && stderr_is_journal();
    s->err_fd = det || s->journal ? -1 : 2;
    s->file_fd = __atomic_load_n(&file_fd, __ATOMIC_ACQUIRE);
    const int sock = dbg_syslog_fd(&s->syslog_ident);
    s->syslog_fd = det || syslog_on ? sock : -1;
}

const char *dbg_slot_module(unsigned slot)
{
    return slot < DBG_MAX_IDS - 1 ? __atomic_load_n(&slot_name[slot], __ATOMIC_ACQUIRE) : nullptr;
}

int dbg_level_set(const char *module, int level)
{
    if (level < DBG_LEVEL_MIN || level > DBG_LEVEL_MAX)
        return -1;
    int set = 0;
    pthread_mutex_lock(&lock);
    if (!module) {
        override_all = level;
        for (int i = 0; i < name_count; ++i)
            name_override[i] = NO_OVERRIDE;
        for (int i = 0; i < DBG_MAX_IDS; ++i)
            __atomic_store_n(&dbg_level[i], level, __ATOMIC_RELAXED);
        set = DBG_MAX_IDS;
    } else {
        int found = -1;
        for (int i = 0; i < name_count && found < 0; ++i)
            if (strcmp(names[i], module) == 0)
                found = i;
        if (found < 0) {
            pthread_mutex_unlock(&lock);
            return -2;
        }
        name_override[found] = level;
        for (int i = 0; i < DBG_MAX_IDS - 1; ++i)
            if (__atomic_load_n(&slot_name[i], __ATOMIC_RELAXED) == names[found]) {
                __atomic_store_n(&dbg_level[i], level, __ATOMIC_RELAXED);
                ++set;
            }
    }
    pthread_mutex_unlock(&lock);
    return set;
}

namespace {

struct unmatched_list {
    char *out;
    size_t cap;
    size_t len;
};

void note_unmatched(void *ctx, const char *name, size_t len)
{
    unmatched_list *u = static_cast<unmatched_list *>(ctx);
    for (int i = 0; i < name_count; ++i)
        if (strlen(names[i]) == len && strncmp(names[i], name, len) == 0)
            return;
    int n = snprintf(u->out + u->len, u->cap - u->len, "%s%.*s", u->len ? " " : "", (int)len, name);
    if (n > 0 && (size_t)n < u->cap - u->len)
        u->len += (size_t)n;
}

}  // namespace

void dbg_levels_unmatched(char *out, size_t cap)
{
    if (cap == 0)
        return;
    out[0] = '\0';
    unmatched_list u = {out, cap, 0};
    pthread_mutex_lock(&lock);
    if (setting_seen)
        parse_level(setting_text, nullptr, nullptr, &u, note_unmatched);
    pthread_mutex_unlock(&lock);
}

void dbg_level_setting(char *key, size_t key_cap, char *text, size_t text_cap, int *seen)
{
    pthread_mutex_lock(&lock);
    *seen = setting_seen;
    snprintf(key, key_cap, "%s", setting_key);
    snprintf(text, text_cap, "%s", setting_text);
    pthread_mutex_unlock(&lock);
}
