// Debug log.
//
// Each call formats one whole line into a bounded buffer on the stack and
// hands it to every sink with a single write(2), so lines of different
// threads never interleave (the file sink is opened O_APPEND).
//
// Sinks: standard error while the process is in the foreground; syslog once
// it has forked (daemon(0,0) forks: a pthread_atfork child handler marks the
// process as detached, and the child's standard error is /dev/null anyway);
// and, in both cases, the file named by WCR_DBG_FILE, opened once.
//
// Thread safety: all functions may be called from any thread. Module names
// per id are published through atomic pointers to interned strings that are
// never freed, so Dbgf takes no lock.
#include "platform/dbg.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "gen.h"

static_assert(sizeof(dbg_module) == 20, "dbg_module layout");

volatile int dbg_level[DBG_MAX_IDS] = {1, 1, 1, 1, 1, 1, 1};

namespace {

constexpr int kLineMax = 1024;        // bytes of one line, newline included
constexpr int kNameMax = 32;          // interned module names
constexpr int kNameLen = 24;
constexpr int kModules = 32;          // dbgModuleFind records
constexpr int kDefaultLevel = 1;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;   // names, modules, sinks set-up

char names[kNameMax][kNameLen];
int name_count;
const char *slot_name[DBG_MAX_IDS];                 // atomic pointers

dbg_module modules[kModules + 1];                   // the last one is shared overflow
char module_full[kModules][64];
int module_count;

pthread_once_t sinks_once = PTHREAD_ONCE_INIT;
int file_fd = -1;                                   // WCR_DBG_FILE
int detached;                                       // atomic

void on_fork_child() { __atomic_store_n(&detached, 1, __ATOMIC_RELAXED); }

// Registered when the library is loaded, so that a fork before the first
// line is still seen.
__attribute__((constructor)) void watch_fork() { pthread_atfork(nullptr, nullptr, on_fork_child); }

void open_sinks()
{
    const char *path = getenv("WCR_DBG_FILE");
    if (path && *path) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            char msg[256];
            int n = snprintf(msg, sizeof msg, "dbg: cannot open WCR_DBG_FILE %s: %s\n", path,
                             strerror(errno));
            ssize_t w = write(2, msg, (size_t)(n < (int)sizeof msg ? n : (int)sizeof msg - 1));
            (void)w;
        }
        __atomic_store_n(&file_fd, fd, __ATOMIC_RELEASE);
    }
}

// Interns `name` (truncated to kNameLen-1); returns a pointer that stays valid
// for the life of the process. Lock held.
const char *intern_locked(const char *name)
{
    char buf[kNameLen];
    snprintf(buf, sizeof buf, "%s", name);
    for (int i = 0; i < name_count; ++i)
        if (strcmp(names[i], buf) == 0)
            return names[i];
    if (name_count == kNameMax)
        return "?";
    memcpy(names[name_count], buf, sizeof buf);
    return names[name_count++];
}

// Level for `module` from the setting text: "2" sets every module, a list
// "WC=3,PMLO=1" sets the named ones (a bare number in the list is the
// default for the others). Anything unreadable leaves the default.
int parse_level(const char *text, const char *module)
{
    int def = kDefaultLevel;
    int mine = -1;
    if (!text)
        return def;
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        const char *eq = (const char *)memchr(p, '=', len);
        const char *num = eq ? eq + 1 : p;
        size_t numlen = len - (size_t)(num - p);
        char digits[12];
        if (numlen > 0 && numlen < sizeof digits) {
            memcpy(digits, num, numlen);
            digits[numlen] = '\0';
            char *stop;
            long v = strtol(digits, &stop, 10);
            if (*stop == '\0' && v >= -1 && v <= 99) {
                if (!eq)
                    def = (int)v;
                else if (module && (size_t)(eq - p) == strlen(module) &&
                         strncmp(p, module, (size_t)(eq - p)) == 0)
                    mine = (int)v;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return mine >= 0 ? mine : def;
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

int syslog_priority(int level)
{
    switch (level) {
    case 0: return LOG_ERR;
    case 1: return LOG_NOTICE;
    case 2: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

}  // namespace

extern "C" int dbgInit1(int id, const dbg_options *opt)
{
    if (id < 0 || id >= DBG_MAX_IDS - 1 || !opt || !opt->module)
        return -1;
    gen_enter(id);
    pthread_once(&sinks_once, open_sinks);
    pthread_mutex_lock(&lock);
    const char *name = intern_locked(opt->module);
    pthread_mutex_unlock(&lock);
    __atomic_store_n(&slot_name[id], name, __ATOMIC_RELEASE);
    const char *setting = opt->level_key ? getenv(opt->level_key) : nullptr;
    __atomic_store_n(&dbg_level[id], parse_level(setting, opt->module), __ATOMIC_RELAXED);
    return 0;
}

extern "C" dbg_module *dbgModuleFind(int, const char *name)
{
    pthread_mutex_lock(&lock);
    dbg_module *m = &modules[kModules];  // shared record: a null name or a full table
    if (name) {
        int i = 0;
        for (; i < module_count; ++i)
            if (strncmp(module_full[i], name, sizeof module_full[i] - 1) == 0)
                break;
        if (i < module_count) {
            m = &modules[i];
        } else if (module_count < kModules) {
            m = &modules[module_count];
            snprintf(module_full[module_count], sizeof module_full[module_count], "%s", name);
            snprintf(m->name, sizeof m->name, "%s", name);
            m->on = 1;
            ++module_count;
        }
    }
    if (m == &modules[kModules] && m->name[0] == '\0') {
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
        return;  // the handle's switch word mutes it
    pthread_once(&sinks_once, open_sinks);

    const char *module = "?";
    if (slot < DBG_MAX_IDS - 1) {
        const char *n = __atomic_load_n(&slot_name[slot], __ATOMIC_ACQUIRE);
        if (n)
            module = n;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);

    char line[kLineMax];
    int len = snprintf(line, sizeof line, "%s.%03ld %s[%d] L%d: ", format_seconds(ts.tv_sec),
                       ts.tv_nsec / 1000000L, module, id, level);
    if (len < 0)
        return;
    if (len > kLineMax - 2)
        len = kLineMax - 2;
    const int text_start = len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + len, sizeof line - (size_t)len - 1, fmt, ap);
    va_end(ap);
    if (n > 0)
        len += n;
    if (len > kLineMax - 2)
        len = kLineMax - 2;  // truncated; the newline below still ends the line
    // The format's own trailing line feed ends the line: no blank line.
    while (len > text_start && line[len - 1] == '\n')
        --len;
    line[len++] = '\n';

    int fd = __atomic_load_n(&file_fd, __ATOMIC_ACQUIRE);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)len);
        (void)w;
    }
    if (__atomic_load_n(&detached, __ATOMIC_RELAXED)) {
        // syslog stamps its own time: hand it the line after the date.
        const char *body = line + 24;
        syslog(LOG_DAEMON | syslog_priority(level), "%.*s", (int)(len - 25), body);
    } else {
        ssize_t w = write(2, line, (size_t)len);
        (void)w;
    }
}
