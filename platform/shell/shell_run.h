/* SPDX-License-Identifier: MIT */
/* Command lines run for the daemon's other front end, its ubus object
 * (internal to libwcplat), outside any connection.
 *
 * A line runs as it would in a session of its own that has just begun: at
 * the top level, with the machine forms when `json` is set, and with the
 * status its handler set (0 ran, 1 unknown command, 4 refused or failed, 5
 * a missing or wrong argument, 6 no JSON form: the numbers of the machine
 * mode's end marker, shell_session.h). The output is the handler's alone:
 * no banner, prompt or end marker.
 */
#ifndef PLATFORM_SHELL_RUN_H
#define PLATFORM_SHELL_RUN_H

#include <stddef.h>

/* What a line printed: `text` (malloc'd and NUL-terminated, for the
 * caller to free; null when nothing came), its `len`, and `cut` when more
 * came than the bound (the rest is dropped, or could not be kept for want
 * of memory). */
typedef struct sh_run_text {
    char *text;
    size_t len;
    int cut;
} sh_run_text;

/* Runs `line` on the calling thread, keeping at most `max` bytes of its
 * output in *out. Returns the status, or -1 without memory. */
int sh_run_line_text(const char *line, int json, size_t max, sh_run_text *out);

/* Runs `line` (at most SH_LINE_MAX bytes) on a thread of the shell, which
 * takes one of the places of its sessions, so that a long handler (restart
 * all joins every service thread) never holds the caller. Once the handler
 * has returned, `done` runs on that thread with the status and the output
 * (at most SH_RUN_OUT_MAX bytes, a note says where it was cut). Returns 0
 * once started, -1 when the line is too long, no place is free or no
 * thread can be started; `done` is not called then. */
#define SH_RUN_OUT_MAX (64 * 1024)
typedef void (*sh_run_done)(void *arg, int status, const char *out, size_t len);
int sh_run_line_async(const char *line, int json, sh_run_done done, void *arg);

/* shell_server.cc: a place among the sessions' (0, or -1 when every place
 * is taken) and its return, and a detached thread of the shell's own kind
 * (its stack and signal mask) for fn(arg): 0, or the error of
 * pthread_create. */
int sh_place_take(void);
void sh_place_give(void);
int sh_thread_start(void *(*fn)(void *), void *arg);

#endif
