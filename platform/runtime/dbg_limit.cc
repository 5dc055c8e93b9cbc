// SPDX-License-Identifier: MIT
// The debug log's per-call-site limit: a storm of one call site must not
// flood the sinks it applies to (the operator's logger, syslog and the
// journal, for every line; every sink for the lines outside input causes).
//
// Per call site (the format's address), the first `burst` lines of an
// interval pass, the others are held back and counted. The count is told
// once, as "dbg: N similar lines suppressed": when the interval ends, by a
// thread of the log's own; in front of the site's next line when that
// comes first; and at exit. The thread is started when a site first holds
// lines back, sleeps until the nearest end of an interval that holds some,
// and ends once nothing is held back: a process whose log is quiet has no
// such thread and is never woken.
//
// A small fixed table of sites behind one mutex; a site that finds no
// place shares one entry with the others that found none.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dbg_internal.h"
#include "lazy_table.h"

namespace {

constexpr unsigned DEFAULT_INTERVAL_MS = 5000;
constexpr unsigned DEFAULT_BURST = 10;
constexpr int SITES = 128;  // a power of two
constexpr int PROBES = 4;
constexpr long NOTHING_DUE = LONG_MAX;
// The teller only writes notes: a small stack with a guard page below.
constexpr size_t TELLER_STACK = 64u << 10;

struct site {
    dbg_site last;             // the key, and whose line it held back last
    long start_ms;             // start of the site's current interval
    unsigned count;            // lines passed in it
    unsigned long suppressed;  // held back since the site was last told
};

pthread_mutex_t sites_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t teller_wake;             // on CLOCK_MONOTONIC (set up when loaded)
PLAT_LAZY_TABLE site sites[SITES + 1];  // the last one is shared by sites that found no place
// Outside input: the last line each site held back. Apart from the sites,
// whose probes then stay within a cache line each.
PLAT_LAZY_TABLE char held_text[SITES + 1][DBG_HELD_TEXT];
dbg_limit_config config = {DEFAULT_INTERVAL_MS, DEFAULT_BURST};  // set once, before any line
unsigned long suppressed_total;                                  // atomic
bool teller_running;            // in this process (under sites_lock)
long teller_due = NOTHING_DUE;  // when the teller wakes next (under sites_lock)
long tick_ms = 1;               // how far the coarse clock may lag behind (set when loaded)

// The coarse clock: a tenth of the precise one's cost, which a line held
// back pays for every call.
long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Parses an unsigned decimal number of at most 9 digits at *p.
bool parse_number(const char **p, unsigned *out)
{
    const char *s = *p;
    unsigned v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9' && digits < 9) {
        v = v * 10 + (unsigned)(*s++ - '0');
        ++digits;
    }
    if (digits == 0 || (*s >= '0' && *s <= '9'))
        return false;
    *p = s;
    *out = v;
    return true;
}

// Moves what site `s` holds back into *out. Lock held.
void take_locked(site *s, dbg_held *out)
{
    out->last = s->last;
    out->n = s->suppressed;
    memcpy(out->text, held_text[s - sites], sizeof out->text);
    out->last.text = s->last.outside ? out->text : nullptr;
    s->suppressed = 0;
}

// Copies an escaped line's text, cut to fit on a character's boundary.
void keep_text(char *out, const char *text)
{
    size_t n = strnlen(text, DBG_HELD_TEXT);
    if (n == DBG_HELD_TEXT) {
        n = DBG_HELD_TEXT - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xc0) == 0x80)
            --n;  // not in the middle of a UTF-8 sequence
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

// Takes what one site holds back whose interval has ended (any site that
// holds lines back, with `all`). Without one, sets teller_due to the
// nearest end of an interval that holds lines. Lock held.
bool take_held_locked(long now, bool all, dbg_held *out)
{
    long due = NOTHING_DUE;
    for (site &s : sites) {
        if (s.suppressed == 0)
            continue;
        const long end = s.start_ms + (long)config.interval_ms;
        if (all || now >= end) {
            take_locked(&s, out);
            return true;
        }
        if (end < due)
            due = end;
    }
    teller_due = due;
    return false;
}

void *teller(void *)
{
    pthread_setname_np(pthread_self(), "dbg-teller");  // in top -H, ps -L
    pthread_mutex_lock(&sites_lock);
    for (;;) {
        dbg_held held;
        if (take_held_locked(now_ms(), false, &held)) {
            pthread_mutex_unlock(&sites_lock);
            dbg_suppressed_note(&held);
            pthread_mutex_lock(&sites_lock);
            continue;
        }
        if (teller_due == NOTHING_DUE) {  // nothing held back: no thread either
            teller_running = false;
            pthread_mutex_unlock(&sites_lock);
            return nullptr;
        }
        // The wait is on the precise clock, a tick past the end, so that
        // the coarse clock has reached it too; a tick at least, should the
        // coarse clock lag further, so that the teller never spins.
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        long wake = t.tv_sec * 1000L + t.tv_nsec / 1000000L + tick_ms;
        if (teller_due + tick_ms > wake)
            wake = teller_due + tick_ms;
        t = {wake / 1000, (wake % 1000) * 1000000L};
        pthread_cond_timedwait(&teller_wake, &sites_lock, &t);
    }
}

// Starts the teller. It takes the signals that end or fault the process,
// as every thread of the daemon does (one aimed at a thread that blocks it
// would stay pending for ever), and no other.
void start_teller()
{
    static const int taken[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS, SIGABRT,
                                SIGINT,  SIGTERM, SIGQUIT, SIGTRAP, SIGHUP};
    sigset_t set, old;
    sigfillset(&set);
    for (int sig : taken)
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, TELLER_STACK);
    pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    pthread_t t;
    const int rc = pthread_create(&t, &attr, teller, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {  // the counts go with the sites' next lines, or at exit
        pthread_mutex_lock(&sites_lock);
        teller_running = false;
        pthread_mutex_unlock(&sites_lock);
    }
}

// A fork copies the table, but not the teller: the child starts its own
// when it next holds a line back. The lock is held across the fork so
// that the child's copy is consistent.
void before_fork() { pthread_mutex_lock(&sites_lock); }
void after_fork_parent() { pthread_mutex_unlock(&sites_lock); }
void after_fork_child()
{
    teller_running = false;
    teller_due = NOTHING_DUE;
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&teller_wake, &a);
    pthread_condattr_destroy(&a);
    pthread_mutex_unlock(&sites_lock);
}

__attribute__((constructor)) void set_up_teller()
{
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0)
        tick_ms = res.tv_nsec / 1000000L + 1;
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&teller_wake, &a);
    pthread_condattr_destroy(&a);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// What is still held back is told when the process exits.
__attribute__((destructor)) void tell_at_exit()
{
    dbg_held held;
    pthread_mutex_lock(&sites_lock);
    while (take_held_locked(0, true, &held)) {
        pthread_mutex_unlock(&sites_lock);
        dbg_suppressed_note(&held);
        pthread_mutex_lock(&sites_lock);
    }
    pthread_mutex_unlock(&sites_lock);
}

}  // namespace

void dbg_limit_setup(void (*report)(const char *text))
{
    const char *text = getenv("WCR_DBG_RATELIMIT");
    if (!text)
        return;
    const char *p = text;
    unsigned interval = 0, burst = DEFAULT_BURST;
    bool ok = parse_number(&p, &interval);
    if (ok && *p == ',') {
        ++p;
        ok = parse_number(&p, &burst);
    } else if (ok && interval != 0) {
        ok = false;  // an interval needs its burst; "0" alone switches the limit off
    }
    if (!ok || *p != '\0') {
        char msg[256];
        snprintf(msg, sizeof msg,
                 "dbg: WCR_DBG_RATELIMIT=\"%.80s\": at %d: expected INTERVAL_MS,BURST or 0; "
                 "keeping %u,%u",
                 text, (int)(p - text), config.interval_ms, config.burst);
        report(msg);
        return;
    }
    config.interval_ms = burst == 0 ? 0 : interval;
    config.burst = burst;
}

dbg_limit_config dbg_limit_get(void) { return config; }

int dbg_limit_pass(const dbg_site *line, dbg_held *held)
{
    held->n = 0;
    if (config.interval_ms == 0)
        return 1;
    const void *key = line->key;
    const long now = now_ms();
    const long interval = (long)config.interval_ms;
    uintptr_t h = ((uintptr_t)key >> 3) * (uintptr_t)0x9E3779B97F4A7C15ull;
    unsigned i = (unsigned)(h >> (sizeof h * 8 - 7)) & (SITES - 1);
    bool start = false, wake = false;
    pthread_mutex_lock(&sites_lock);
    site *s = &sites[SITES];
    for (int k = 0; k < PROBES; ++k) {
        site *c = &sites[(i + (unsigned)k) & (SITES - 1)];
        if (c->last.key == key) {
            s = c;
            break;
        }
        // A free place, or one whose site has been quiet for two intervals
        // and owes no report.
        if (s == &sites[SITES] &&
            (!c->last.key || (c->suppressed == 0 && now - c->start_ms >= 2 * interval)))
            s = c;
    }
    if (s != &sites[SITES] && s->last.key != key)
        *s = site{*line, now, 0, 0};
    if (now - s->start_ms >= interval) {
        s->start_ms = now;
        s->count = 0;
    }
    int pass = s->count < config.burst;
    if (pass) {
        ++s->count;
        if (s->suppressed)
            take_locked(s, held);
    } else {
        // Whose line the note names: the first held back, or for outside
        // input the last, whose text it shows.
        if (s->suppressed == 0 || line->text) {
            s->last = *line;
            s->last.text = nullptr;  // the caller's: copied
            if (line->text)
                keep_text(held_text[s - sites], line->text);
        }
        if (s->suppressed++ == 0 && s->start_ms + interval < teller_due) {
            teller_due = s->start_ms + interval;
            wake = true;
        }
        if (!teller_running)
            start = teller_running = true;
    }
    pthread_mutex_unlock(&sites_lock);
    if (start)
        start_teller();
    else if (wake)
        pthread_cond_signal(&teller_wake);
    if (!pass)
        __atomic_fetch_add(&suppressed_total, 1, __ATOMIC_RELAXED);
    return pass;
}

unsigned long dbg_limit_suppressed_total(void)
{
    return __atomic_load_n(&suppressed_total, __ATOMIC_RELAXED);
}
