// SPDX-License-Identifier: MIT
// The debug log's per-call-site limit of the sinks that an operator's
// logger reads (syslog, the journal's stream): a storm of one call site
// must not flood them.
//
// Per call site (the format's address), the first `burst` lines of an
// interval pass, the others are suppressed, and the first line that passes
// after them is preceded by "dbg: N similar lines suppressed". A small
// fixed table of sites behind one mutex; a site that finds no place shares
// one entry with the others that found none.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dbg_internal.h"
#include "lazy_table.h"

namespace {

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

constexpr unsigned DEFAULT_INTERVAL_MS = 5000;
constexpr unsigned DEFAULT_BURST = 10;
constexpr int SITES = 128;  // a power of two
constexpr int PROBES = 4;

struct site {
    const void *key;
    long start_ms;             // start of the site's current interval
    unsigned count;            // lines passed in it
    unsigned long suppressed;  // since the site last passed a line
};

pthread_mutex_t sites_lock = PTHREAD_MUTEX_INITIALIZER;
PLAT_LAZY_TABLE site sites[SITES + 1];  // the last one is shared by sites that found no place
dbg_limit_config config = {DEFAULT_INTERVAL_MS, DEFAULT_BURST};  // set once, before any line
unsigned long suppressed_total;                                  // atomic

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

int dbg_limit_pass(const void *key, unsigned long *suppressed)
{
    *suppressed = 0;
    if (config.interval_ms == 0)
        return 1;
    const long now = now_ms();
    const long interval = (long)config.interval_ms;
    uintptr_t h = ((uintptr_t)key >> 3) * (uintptr_t)0x9E3779B97F4A7C15ull;
    unsigned i = (unsigned)(h >> (sizeof h * 8 - 7)) & (SITES - 1);
    pthread_mutex_lock(&sites_lock);
    site *s = &sites[SITES];
    for (int k = 0; k < PROBES; ++k) {
        site *c = &sites[(i + (unsigned)k) & (SITES - 1)];
        if (c->key == key) {
            s = c;
            break;
        }
        // A free place, or one whose site has been quiet for two intervals
        // and owes no report.
        if (s == &sites[SITES] &&
            (!c->key || (c->suppressed == 0 && now - c->start_ms >= 2 * interval)))
            s = c;
    }
    if (s != &sites[SITES] && s->key != key)
        *s = site{key, now, 0, 0};
    if (now - s->start_ms >= interval) {
        s->start_ms = now;
        s->count = 0;
    }
    int pass = s->count < config.burst;
    if (pass) {
        ++s->count;
        *suppressed = s->suppressed;
        s->suppressed = 0;
    } else {
        ++s->suppressed;
    }
    pthread_mutex_unlock(&sites_lock);
    if (!pass)
        __atomic_fetch_add(&suppressed_total, 1, __ATOMIC_RELAXED);
    return pass;
}

unsigned long dbg_limit_suppressed_total(void)
{
    return __atomic_load_n(&suppressed_total, __ATOMIC_RELAXED);
}
