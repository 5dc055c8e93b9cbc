/* SPDX-License-Identifier: MIT */
/* Debug log of the runtime library.
 *
 * One line per call, prefix "YYYY-MM-DD HH:MM:SS.mmm MODULE[id] L<level>: ".
 * Levels per module come from the environment variable named by the level
 * key of the thread's options pair (e.g. WCR_DBG_LEVELS="2" or "WC=3,PMLO=1"),
 * default 1. Lines go to standard error while the process is in the
 * foreground and to syslog once it has detached; WCR_DBG_FILE, when set,
 * names a file that receives every line as well (a regular file of the
 * daemon's user, not reached through a symbolic link, or a character
 * device; anything else is refused with a line on standard error). The
 * lines that the platform writes for outside input (a refused peer of the
 * shell, a malformed frame) are limited per call site on every sink.
 *
 * Writing a line never raises SIGPIPE and never waits for a reader: a sink
 * that cannot take a line at once drops it, and the next line it takes is
 * preceded by "dbg: N log lines dropped". Every control character of a
 * line's text is written escaped (\n, \t, \r, \xHH), the format's own
 * included; the format's trailing line feed ends the line.
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_DBG_H
#define PLATFORM_DBG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBG_API __attribute__((visibility("default")))

/* Module name and level key, as handed to dbgInit1. */
typedef struct dbg_options {
    const char *module;
    const char *level_key;
} dbg_options;

/* Debug module record. Callers may write only the switch word `on`: it is 1
 * when the record is created; 0 mutes every line written through it. */
typedef struct dbg_module {
    char name[12];
    volatile uint32_t on;       /* byte offset 12: switch word */
    uint32_t reserved;
} dbg_module;

/* The switch word's place is fixed by the interface. */
#ifdef __cplusplus
static_assert(offsetof(dbg_module, on) == 12, "dbg_module.on at 12");
#else
_Static_assert(offsetof(dbg_module, on) == 12, "dbg_module.on at 12");
#endif

/* Ids 0..5 are services; every other id shares the last slot. */
#define DBG_MAX_IDS 7
static inline unsigned dbg_slot(unsigned id) { return id < 6u ? id : 6u; }

/* Current level threshold per slot; a line of level L is written when
 * L <= dbg_level[slot]. Read without a lock (relaxed atomic loads; the
 * library stores with relaxed atomic stores): a disabled level costs one
 * load and one compare. */
extern DBG_API volatile int dbg_level[DBG_MAX_IDS];

/* Sets up logging on behalf of `id` under opt->module, reading the level
 * from the environment variable opt->level_key. Returns 0, -1 on a bad id
 * or null options. */
DBG_API int dbgInit1(int id, const dbg_options *opt);

/* Returns the process-wide module record named `name`, creating it on first
 * use. Never returns null for a non-null name. */
DBG_API dbg_module *dbgModuleFind(int id, const char *name);

/* Writes one line for service `id` when `level` is enabled for it. */
DBG_API void Dbgf(dbg_module *h, int id, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static inline int dbg_enabled(unsigned id, int level)
{
    /* A relaxed atomic load: one plain load on the targets we build for. */
    return level <= __atomic_load_n(&dbg_level[dbg_slot(id)], __ATOMIC_RELAXED);
}

/* The level test is made inline, before any argument is formatted. */
#define Dbgf(h, id, level, ...)                                   \
    do {                                                          \
        if (dbg_enabled((unsigned)(id), (level)))                 \
            (Dbgf)((h), (int)(id), (level), __VA_ARGS__);         \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
