/* SPDX-License-Identifier: MIT */
/* Pieces of the debug log shared by its files (internal to libwcplat):
 * dbg.cc formats lines and writes them to the table of sinks,
 * dbg_syslog.cc is the syslog client, dbg_limit.cc the per-call-site limit
 * and the thread that tells what it held back, dbg_menu.cc the operator's
 * "log" menu.
 */
#ifndef PLATFORM_RUNTIME_DBG_INTERNAL_H
#define PLATFORM_RUNTIME_DBG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

/* Syslog priorities (without the facility) of the log levels. */
int dbg_syslog_priority(int level);

/* Sends `msg` (len bytes, no line feed) as one datagram at `level`,
 * preceded by a message of its own for the lines the sink lost before.
 * `module` and `id` stamp that report. Never waits; a message that cannot
 * go at once is dropped and counted. */
void dbg_syslog_send(int level, const char *msg, size_t len, const char *module, int id);

/* Lines the syslog sink has dropped so far (sent none yet: also counted). */
unsigned long dbg_syslog_dropped(void);
/* Path the syslog client sends to (WCR_DBG_SYSLOG_SOCKET, default
 * /dev/log); the socket is made at the first use. */
const char *dbg_syslog_path(void);
/* 1 while the socket is connected; *err: why the last send or connect
 * failed (0: never). */
int dbg_syslog_state(int *err);

/* Refreshes the pid the syslog client stamps (in a forked child). */
void dbg_syslog_forked(void);

/* The per-call-site limit: of the syslog and journal sinks for every line,
 * of every sink for the lines outside input causes. */
struct dbg_limit_config {
    unsigned interval_ms; /* 0: no limit */
    unsigned burst;
};
/* Reads WCR_DBG_RATELIMIT ("interval_ms,burst"); a bad setting is reported
 * through `report` and the defaults stay. */
void dbg_limit_setup(void (*report)(const char *text));
struct dbg_limit_config dbg_limit_get(void);

/* One line of a call site, as the limit sees it. */
struct dbg_site {
    const void *key;    /* the call site: its format's address */
    const char *module; /* interned, lives as long as the process */
    int id, level;
    int outside;      /* caused by outside input: limited on every sink */
    const char *text; /* outside: the line's text (escaped), kept when held back */
};

/* What a site held back and has not told yet: how many lines, whose line
 * was the last, and for outside input that line's text (cut to fit). */
#define DBG_HELD_TEXT 120
struct dbg_held {
    struct dbg_site last; /* its text is `text` below, or null */
    unsigned long n;
    char text[DBG_HELD_TEXT];
};

/* Decides for one line whether the limited sinks take it. Returns 1 to
 * pass it (then held->n is the number of lines of the site held back
 * since and not told yet, 0 mostly), 0 to hold it back. */
int dbg_limit_pass(const struct dbg_site *line, struct dbg_held *held);
/* Lines suppressed so far, over every call site. */
unsigned long dbg_limit_suppressed_total(void);

/* Writes "MODULE[id] L<level>: dbg: N similar lines suppressed" (for
 * outside input with ", the last: TEXT") to the sinks the site is limited
 * on (dbg.cc): the limit's own call, at the end of a site's interval and
 * at exit. */
void dbg_suppressed_note(const struct dbg_held *held);

/* Registers the "log" menu with the shell (once; when the main loop is
 * prepared, after the program's own menus). */
void dbg_menu_register(void);

/* What the "log" menu shows and sets (dbg.cc). */
struct dbg_sink_state {
    int detached;
    int syslog_on;
    int journal; /* standard error is the journal's stream */
    int file_open;
    unsigned long err_dropped, file_dropped;
};
void dbg_sink_state_get(struct dbg_sink_state *s);
/* Name of slot i's module, or null when no thread set it up. */
const char *dbg_slot_module(unsigned slot);
/* Sets the level of every slot whose module is `module` (every slot for
 * null) and keeps it for threads of that module set up later. Returns the
 * number of slots set, -1 for a level out of range. */
int dbg_level_set(const char *module, int level);
/* Entries of the level setting that named no module set up so far, as a
 * text for the operator ("" when none). */
void dbg_levels_unmatched(char *out, size_t cap);

/* The level setting the first dbgInit1 read: its key and text (seen 0:
 * none yet). */
void dbg_level_setting(char *key, size_t key_cap, char *text, size_t text_cap, int *seen);

/* The sinks as the crash report (crash.cc) writes to them from a signal
 * handler: read with atomic loads and fstat only; a descriptor is -1 when
 * its sink takes no line now. */
struct dbg_crash_sinks {
    int err_fd;               /* standard error, plain lines */
    int journal;              /* standard error is the journal's stream */
    int file_fd;              /* WCR_DBG_FILE */
    int syslog_fd;            /* the syslog client's socket */
    const char *syslog_ident; /* the name its datagrams carry */
};
void dbg_crash_sinks_get(struct dbg_crash_sinks *s);
/* dbg_syslog.cc: its socket (-1 before the first syslog line) and ident. */
int dbg_syslog_fd(const char **ident);

#define DBG_LEVEL_MIN (-1)
#define DBG_LEVEL_MAX 99

#endif
