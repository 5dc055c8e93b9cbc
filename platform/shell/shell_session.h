/* SPDX-License-Identifier: MIT */
/* One operator session of the command shell (internal).
 *
 * A session runs on a thread of its own: it reads lines, looks their words
 * up in the menus and runs the handlers on that thread. Output of cmdf is
 * gathered in the session and written when the handler returns (or every
 * SH_OUT_MAX bytes), followed by the prompt or, in machine mode, by the end
 * marker. A failed write marks the session broken: later output is dropped
 * quietly, the running handler finishes, and the session ends.
 *
 * Machine mode (wlcoord-cli), requested by the line "\x01machine":
 *   reply        "\x01machine ok\n" (whatever banner or prompt came first is
 *                to be skipped by the client up to this line)
 *   per line     the command's output, then "\x01end STATUS PATH\n" on a line
 *                of its own; STATUS 0 ran, 1 unknown command, 2 line too
 *                long, 3 unknown request, 4 the handler refused or failed,
 *                5 a missing or wrong argument (cmdStatusSet), 6 JSON
 *                asked for but the command has none; PATH the menu now current, "/" or
 *                "/services"; a 0x01 byte in handler output is sent as '?'
 *   "\x01json"   from now on handlers print their JSON forms
 *                (cmdJsonWanted); answered by the end marker
 *   "\x01words"  every command path, one per line ("services status"), then
 *                the end marker
 *   at the end   "\x01bye\n" before the end marker of the line that ends
 *                the session; then the shell closes the connection
 */
#ifndef PLATFORM_SHELL_SESSION_H
#define PLATFORM_SHELL_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "platform/cmd.h"
#include "shell/shell_line.h"
#include "shell/shell_menu.h"

#define SH_DEPTH_MAX 4     /* menu nesting the shell follows */
#define SH_OUT_MAX   4096  /* output gathered before a write */
#define SH_CMDF_MAX  65536 /* bytes one cmdf call prints at most; more is cut with a note */
#define SH_TABLE_MAX 256   /* entries of one sub-entry table the shell walks at most */
#define SH_PROMPT    "wlcoord"

typedef struct sh_session {
    uint32_t magic;
    int fd;
    /* Output goes here instead of to fd when set (shell_run.h): the
     * handler's alone, without prompt or end marker. */
    void (*sink)(void *arg, const char *bytes, size_t len);
    void *sink_arg;
    unsigned number; /* for log lines */
    int idle_ms;     /* -1: no idle timeout */
    int machine;
    int broken;     /* a write failed */
    int ending;     /* close after this line */
    int silent_end; /* close without a farewell (HTTP) */
    int status;     /* of the line being handled */
    int json;       /* the operator wants machine forms */
    int json_asked; /* the handler of this line looked at json */
    int last_nl;    /* the output so far ends with a line feed */

    /* Current menu: path[0..depth-1] are the entries with sub-entries
     * entered; path[0] belongs to the top-level registration `top`. */
    int depth;
    sh_menu_ref top;
    const menu_entry *path[SH_DEPTH_MAX];

    /* While a line is handled: the entry being run, the depth of the table
     * it was found in, the path to that table and the use held on it. */
    const menu_entry *d_entry;
    int d_depth;
    const menu_entry *d_path[SH_DEPTH_MAX];
    sh_menu_ref d_top;

    size_t out_len;
    char out[SH_OUT_MAX];
    sh_line line;
} sh_session;

/* Sets up a session on connected socket `fd`. */
void sh_session_init(sh_session *s, int fd, unsigned number, int idle_ms);

/* Serves the session until the peer leaves, quits, idles out or a write
 * fails. Does not close fd. */
void sh_session_run(sh_session *s);

/* Handles one complete line (also used by the fuzz target). */
void sh_session_line(sh_session *s, const char *line);

/* Writes the gathered output. */
void sh_session_flush(sh_session *s);

/* Starts a fresh word buffer for cmdWordFirst (before each handler). */
void sh_words_reset(void);

#endif
