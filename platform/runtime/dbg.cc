// SPDX-License-Identifier: MIT
// Debug log.
//
// Each call formats one whole line into a bounded buffer on the stack and
// hands it to every sink that takes it with a single write(2), so lines of
// different threads never interleave (the file sink is opened O_APPEND).
//
// The sinks are one table of channels, each a test of whether it takes
// lines now and a writer:
// - the file named by WCR_DBG_FILE, opened once, in every case;
// - standard error while the process is in the foreground (daemon(0,0)
//   forks: a pthread_atfork child handler marks the process as detached,
//   and the child's standard error is /dev/null anyway);
// - the journal, in place of the former, when standard error is the
//   journal's stream (JOURNAL_STREAM names it): a "<N>" priority in front,
//   no time of our own;
// - syslog once the process has forked, or in the foreground as well with
//   WCR_DBG_SYSLOG=1.
//
// The journal and syslog are what an operator's logger keeps, often in a
// small ring: they take a limited number of lines per call site per
// interval (dbg_limit.cc). The file and a plain standard error stay
// complete, but for the lines that outside input causes (dbg_limited.h),
// which are limited on every sink. A line that no sink takes once the
// limit has spoken is not even formatted.
//
// The log never hurts its caller: a sink that cannot take a line at once
// (a full pipe whose reader stalls, a reader that is gone) loses that line,
// the loss is counted and reported in front of the next line it takes, and
// no write raises SIGPIPE. Every control character of a line's text is
// written escaped, so a name that came from outside cannot start a line of
// its own or drive a terminal.
//
// Thread safety: all functions may be called from any thread. Module names
// per id are published through atomic pointers to interned strings that are
// never freed, so Dbgf takes no lock (writing to a pipe on standard error
// takes one, see put_stderr).
#include "platform/dbg.h"

#include <errno.h>
#include <fcntl.h>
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

#include <utility>

#include "dbg_internal.h"
#include "dbg_limited.h"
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
constexpr int NOTE_MAX = 320;       // "... dbg: N similar lines suppressed, the last: TEXT"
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

// A line on its way to the sinks: "STAMP MODULE[id] L<level>: text\n"
// (STAMP_LEN bytes of time in front) and, on the sinks whose limit held
// lines of its call site back, the note telling how many, stamped and
// ended like the line (note_len 0: none).
struct out_line {
    const char *module;
    int id, level;
    const char *text;
    size_t len;
    const char *note;
    size_t note_len;
};

// What a sink's report of lost lines starts with: the time of the line it
// goes in front of, or for the journal the priority "<3>".
struct report_head {
    const char *text;
    int len;
};

enum class sink_write { plain, pipe, socket };

// Writes parts[0, cnt) to `fd` in one system call, preceded by the report
// of the lines the sink lost before (`dropped`, an atomic count; null for a
// text that is not a log line). A write that fails adds its line to the
// count. The parts go as an iovec rather than copied into one buffer,
// which keeps this frame small on every thread that logs.
void put_counted(int fd, unsigned long *dropped, sink_write how, report_head head,
                 const iovec *parts, int cnt, const char *module, int id)
{
    constexpr int PARTS_MAX = 5;
    unsigned long before = dropped ? __atomic_exchange_n(dropped, 0, __ATOMIC_RELAXED) : 0;
    char report[REPORT_MAX];
    iovec iov[PARTS_MAX];
    int k = 0;
    size_t total = 0;
    if (before) {
        int m = snprintf(report, sizeof report, "%.*s%s[%d] L0: dbg: %lu log lines dropped\n",
                         head.len, head.text, module, id, before);
        if (m > 0 && m < (int)sizeof report) {
            iov[k++] = {report, (size_t)m};
            total += (size_t)m;
        }
    }
    for (int i = 0; i < cnt && k < PARTS_MAX; ++i) {
        if (parts[i].iov_len == 0)
            continue;
        iov[k++] = parts[i];
        total += parts[i].iov_len;
    }
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)k;
    ssize_t w = how == sink_write::pipe     ? write_nosigpipe(fd, iov, k)
                : how == sink_write::socket ? sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : writev(fd, iov, k);
    if (w != (ssize_t)total && dropped)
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
void put_stderr(report_head head, const iovec *parts, int cnt, const char *module, int id)
{
    unsigned long *dropped = module ? &err_dropped : nullptr;
    struct stat st;
    if (fstat(2, &st) != 0) {
        if (dropped)
            __atomic_fetch_add(dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    // The null device takes every line unread: no call for it (a daemon
    // started with its standard error there, as procd and many service
    // managers do, would make one per line).
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
        return;
    const bool fifo = S_ISFIFO(st.st_mode);
    sink_write how = S_ISSOCK(st.st_mode) ? sink_write::socket
                     : fifo               ? sink_write::pipe
                                          : sink_write::plain;
    if (!fifo && !(S_ISCHR(st.st_mode) && isatty(2))) {
        put_counted(2, dropped, how, head, parts, cnt, module, id);
        return;
    }
    if (fifo)
        pthread_mutex_lock(&err_lock);
    pollfd p = {2, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
        !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
        put_counted(2, dropped, how, head, parts, cnt, module, id);
    else if (dropped)
        __atomic_fetch_add(dropped, 1, __ATOMIC_RELAXED);
    if (fifo)
        pthread_mutex_unlock(&err_lock);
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
    const iovec part = {msg, (size_t)n};
    put_stderr(report_head{"", 0}, &part, 1, nullptr, 0);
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

// ---------------------------------------------------------------- the sinks

// What decides which sinks take lines, read once per line.
struct sinks_now {
    bool detached;
    bool journal;  // standard error is the journal's stream
    int file_fd;
};

inline sinks_now sinks_now_get()
{
    sinks_now s;
    s.detached = __atomic_load_n(&detached, __ATOMIC_RELAXED);
    s.journal = !s.detached && stderr_is_journal();
    s.file_fd = __atomic_load_n(&file_fd, __ATOMIC_ACQUIRE);
    return s;
}

iovec part_of(const char *p, size_t n) { return iovec{const_cast<char *>(p), n}; }

bool file_takes(const sinks_now &s) { return s.file_fd >= 0; }
void file_write(const sinks_now &s, const out_line &l)
{
    const iovec parts[2] = {part_of(l.note, l.note_len), part_of(l.text, l.len)};
    put_counted(s.file_fd, &file_dropped, sink_write::plain, report_head{l.text, STAMP_LEN}, parts,
                2, l.module, l.id);
}

bool stderr_takes(const sinks_now &s) { return !s.detached && !s.journal; }
void stderr_write(const sinks_now &, const out_line &l)
{
    const iovec parts[2] = {part_of(l.note, l.note_len), part_of(l.text, l.len)};
    put_stderr(report_head{l.text, STAMP_LEN}, parts, 2, l.module, l.id);
}

// The journal's form: the priority in front of each line, no time.
bool journal_takes(const sinks_now &s) { return s.journal; }
void journal_write(const sinks_now &, const out_line &l)
{
    char pri[8];
    const int n = snprintf(pri, sizeof pri, "<%d>", dbg_syslog_priority(l.level));
    const size_t pn = l.note_len ? (size_t)n : 0;
    const iovec parts[4] = {
        part_of(pri, pn), part_of(l.note + STAMP_LEN, l.note_len ? l.note_len - STAMP_LEN : 0),
        part_of(pri, (size_t)n), part_of(l.text + STAMP_LEN, l.len - STAMP_LEN)};
    put_stderr(report_head{"<3>", 3}, parts, 4, l.module, l.id);
}

// Syslog stamps its own time; one datagram per line, without line feed.
bool syslog_takes(const sinks_now &s) { return s.detached || syslog_on; }
void syslog_write(const sinks_now &, const out_line &l)
{
    if (l.note_len)
        dbg_syslog_send(l.level, l.note + STAMP_LEN, l.note_len - STAMP_LEN - 1, l.module, l.id);
    dbg_syslog_send(l.level, l.text + STAMP_LEN, l.len - STAMP_LEN - 1, l.module, l.id);
}

struct channel {
    bool (*takes)(const sinks_now &);
    void (*write)(const sinks_now &, const out_line &);
    bool limited;  // an operator's logger: every line is limited per call site
};

constexpr channel channels[] = {
    {file_takes, file_write, false},
    {stderr_takes, stderr_write, false},
    {journal_takes, journal_write, true},
    {syslog_takes, syslog_write, true},
};
constexpr unsigned CHANNELS = sizeof channels / sizeof channels[0];

// The sinks that take a line now (a bit per channel), and those of them
// whose limit applies to it. The table is walked at compile time, which
// inlines the tests: with emit inlined too, a line the limit holds back
// costs 24-26 ns instead of 27-29 (bench_logstorm, same run; 21-22 ns
// before the table).
template <unsigned... I>
unsigned sinks_taking(const sinks_now &now, bool outside, unsigned *limited,
                      std::integer_sequence<unsigned, I...>)
{
    const unsigned take = ((channels[I].takes(now) ? 1u << I : 0u) | ...);
    const unsigned marked = ((channels[I].limited ? 1u << I : 0u) | ...);
    *limited = take & (outside ? ~0u : marked);
    return take;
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
void put_escaped(char *out, int *len, int cap, const char *src, int n)
{
    static const char hex[] = "0123456789abcdef";
    int o = *len;
    for (int i = 0; i < n && o < cap; ++i) {
        unsigned char c = (unsigned char)src[i];
        if (!is_control(c)) {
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

// The text of a line into out[*len, cap): the caller's format formatted
// once, every control character of it escaped, tabs too, so that nothing
// a name from outside holds can end the line, forge the next one or drive
// a terminal. The format's own trailing line feeds are not text: the
// caller ends the line.
__attribute__((format(printf, 4, 0))) void format_text(char *out, int *len, int cap,
                                                       const char *fmt, va_list ap)
{
    size_t fmt_len = strlen(fmt);
    int feeds = 0;
    while (fmt_len > 0 && fmt[fmt_len - 1] == '\n') {
        --fmt_len;
        ++feeds;
    }
    char raw[DBG_LINE_MAX];
    int n = vsnprintf(raw, sizeof raw, fmt, ap);
    if (n < 0)
        return;
    if (n >= (int)sizeof raw)
        n = (int)sizeof raw - 1;  // cut: the format's line feeds are cut with it
    else
        n -= feeds;
    put_escaped(out, len, cap, raw, n);
}

// The time in front of a line, "YYYY-MM-DD HH:MM:SS.mmm " (STAMP_LEN
// bytes): STAMP_FMT of the two fields of stamp_parts.
#define STAMP_FMT "%.19s.%03u "
struct stamp_parts {
    const char *seconds;
    unsigned ms;
};

stamp_parts stamp_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return stamp_parts{format_seconds(ts.tv_sec), (unsigned)(ts.tv_nsec / 1000000L) % 1000u};
}

// The note of what a site held back, stamped with the time of `stamp`
// (STAMP_LEN bytes), with its line feed, into out[0, NOTE_MAX); its
// length, 0 when it does not fit.
size_t note_text(char *out, const char *stamp, const dbg_held *h)
{
    int m = snprintf(out, NOTE_MAX, "%.*s%s[%d] L%d: dbg: %lu similar lines suppressed%s%s\n",
                     STAMP_LEN, stamp, h->last.module, h->last.id, h->last.level, h->n,
                     h->last.text ? ", the last: " : "", h->last.text ? h->last.text : "");
    return m > 0 && m < NOTE_MAX ? (size_t)m : 0;
}

// The whole line into line[0, DBG_LINE_MAX): prefix, escaped text, line
// feed. Returns its length; *text_at: where its text starts.
__attribute__((format(printf, 5, 0))) int format_line(char *line, const char *module, int id,
                                                      int level, const char *fmt, va_list ap,
                                                      int saved_errno, int *text_at)
{
    const stamp_parts t = stamp_now();
    int len =
        snprintf(line, DBG_LINE_MAX, STAMP_FMT "%s[%d] L%d: ", t.seconds, t.ms, module, id, level);
    if (len > DBG_LINE_MAX - 2)
        len = DBG_LINE_MAX - 2;
    *text_at = len;
    errno = saved_errno;  // for %m
    format_text(line, &len, DBG_LINE_MAX - 1, fmt, ap);
    line[len++] = '\n';
    return len;
}

const char *module_of(int id)
{
    const unsigned slot = dbg_slot((unsigned)id);
    const char *n =
        slot < DBG_MAX_IDS - 1 ? __atomic_load_n(&slot_name[slot], __ATOMIC_ACQUIRE) : nullptr;
    return n ? n : "?";
}

// One line to every sink that takes it. A line of a call site that the
// limit holds back goes only to the sinks the limit does not apply to (for
// most lines the file and a plain standard error) and is not formatted
// when that leaves none; a line of outside input is formatted first, so
// that the note of what was held back can show the last one. Inlined into
// its two callers (see sinks_taking).
__attribute__((format(printf, 5, 0), always_inline)) inline void
emit(dbg_module *h, int id, int level, bool outside, const char *fmt, va_list ap)
{
    if (!dbg_enabled((unsigned)id, level) || !fmt)
        return;
    if (h && h->on == 0)
        return;                     // the handle's switch word mutes it
    const int saved_errno = errno;  // a log line leaves errno as it found it
    pthread_once(&sinks_once, open_sinks);

    const char *module = module_of(id);
    const sinks_now now = sinks_now_get();
    unsigned limited;
    unsigned take =
        sinks_taking(now, outside, &limited, std::make_integer_sequence<unsigned, CHANNELS>());
    char line[DBG_LINE_MAX];
    int len = 0, text_at = 0;
    if (outside) {
        len = format_line(line, module, id, level, fmt, ap, saved_errno, &text_at);
        line[len - 1] = '\0';  // the text for the limit to keep; the feed is put back below
    }
    dbg_held held;
    if (limited) {
        const dbg_site site = {fmt, module, id, level, outside, outside ? line + text_at : nullptr};
        if (!dbg_limit_pass(&site, &held))
            take &= ~limited;
    } else {
        held.n = 0;
    }
    if (!take) {
        errno = saved_errno;
        return;
    }
    if (outside)
        line[len - 1] = '\n';
    else
        len = format_line(line, module, id, level, fmt, ap, saved_errno, &text_at);

    char note[NOTE_MAX];
    const size_t note_len = held.n ? note_text(note, line, &held) : 0;
    const out_line with_note = {module, id, level, line, (size_t)len, note, note_len};
    const out_line bare = {module, id, level, line, (size_t)len, note, 0};
    for (unsigned i = 0; i < CHANNELS; ++i)
        if (take & (1u << i))
            channels[i].write(now, (limited & (1u << i)) ? with_note : bare);
    errno = saved_errno;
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
    va_list ap;
    va_start(ap, fmt);
    emit(h, id, level, false, fmt, ap);
    va_end(ap);
}

void dbg_limited(dbg_module *h, int id, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(h, id, level, true, fmt, ap);
    va_end(ap);
}

void dbg_suppressed_note(const dbg_held *held)
{
    const int saved_errno = errno;
    pthread_once(&sinks_once, open_sinks);
    const sinks_now now = sinks_now_get();
    unsigned limited;
    const unsigned take = sinks_taking(now, held->last.outside, &limited,
                                       std::make_integer_sequence<unsigned, CHANNELS>()) &
                          limited;
    const stamp_parts t = stamp_now();
    char stamp[STAMP_LEN + 1];
    snprintf(stamp, sizeof stamp, STAMP_FMT, t.seconds, t.ms);
    char note[NOTE_MAX];
    const size_t len = note_text(note, stamp, held);
    const out_line l = {held->last.module, held->last.id, held->last.level, note, len, note, 0};
    for (unsigned i = 0; i < CHANNELS; ++i)
        if (len && (take & (1u << i)))
            channels[i].write(now, l);
    errno = saved_errno;
}

// ---------------------------------------------------------------- for the "log" menu

void dbg_sink_state_get(dbg_sink_state *s)
{
    pthread_once(&sinks_once, open_sinks);
    const sinks_now now = sinks_now_get();
    s->detached = now.detached;
    s->syslog_on = syslog_takes(now);
    s->journal = journal_takes(now);
    s->file_open = file_takes(now);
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
