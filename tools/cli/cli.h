// SPDX-License-Identifier: MIT
// What the parts of wlcoord-cli share: a growing buffer, the signal taken
// while interactive, the plain line reader, and the interactive line input,
// which one of two sources gives, as the build chose: cli_edit_libedit.cc
// (line editing, history and completion through libedit, loaded only when
// an interactive session starts on a terminal) or cli_edit_plain.cc.
//
// The cli uses the C library alone (no libstdc++): a one-shot query maps
// nothing it does not need.
#ifndef TOOLS_CLI_CLI_H
#define TOOLS_CLI_CLI_H

#include <signal.h>
#include <stddef.h>

// Bytes gathered from the shell: p[0, len), terminated.
struct cli_buf {
    char *p = nullptr;
    size_t len = 0, cap = 0;
};
void cli_buf_add(cli_buf *b, const char *p, size_t n);
void cli_buf_free(cli_buf *b);

// A signal taken while interactive: SIGINT cancels the line being typed;
// SIGTERM, SIGHUP and SIGQUIT end the cli once its history is saved.
extern volatile sig_atomic_t cli_signal;

// The shell takes a command line of up to this many bytes, line end not
// counted, and skips a longer one.
constexpr size_t kCommandLineMax = 1024;

// One line of standard input without its line end into line[0, cap), cap
// more than kCommandLineMax; false at its end. A line longer than the shell
// takes is read to its end but not kept: *too_long says so.
bool cli_read_plain_line(char *line, size_t cap, bool *too_long);

// Runs `line` (a command or a "\x01" request) on the shell for the line
// input's own use; its output goes to *out. Returns the status of its end
// marker, or -1 when none came.
typedef int (*cli_ask)(void *arg, const char *line, cli_buf *out);

// The interactive paragraph of --help.
extern const char cli_edit_usage[];

// Once, before the first prompt on a terminal.
void cli_edit_begin(cli_ask ask, void *arg);
// A line typed after `prompt` (`menu` is the shell's current menu, "/" or
// "/services"), as cli_read_plain_line.
bool cli_edit_read(const char *prompt, const char *menu, char *line, size_t cap, bool *too_long);
// A line sent to the shell, for the history.
void cli_edit_keep(const char *line);
// At the end of the session, however it ends.
void cli_edit_end(void);

#endif
