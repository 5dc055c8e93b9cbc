/* SPDX-License-Identifier: MIT */
/* Text that reaches an operator's terminal (internal): UTF-8 decoding and
 * the escaping of what a handler prints.
 *
 * A handler's text form is laid out by its format's own tabs and line
 * feeds. Everything else that a terminal would take as a command rather
 * than a character — control bytes, DEL, the UTF-8 encoded C1 controls
 * U+0080..U+009F (CSI, OSC, ...) and bytes that are not UTF-8 — is
 * written as an escape: \n, \t, \r, else \xHH for each byte. SOH, the
 * machine mode's marker, is left to the session, which sends it as '?'
 * (docs/shell.md). Names the daemon got from outside (a wiphy's, an
 * interface's, a failure text) thus cannot split a record or drive the
 * operator's terminal.
 */
#ifndef PLATFORM_SHELL_TEXT_H
#define PLATFORM_SHELL_TEXT_H

#include <stddef.h>

/* Length of the valid UTF-8 sequence at p (at most n bytes), or 0: no
 * overlong forms, no surrogates, nothing above U+10FFFF. The code point
 * goes to *cp. */
size_t sh_utf8_len(const unsigned char *p, size_t n, unsigned *cp);

typedef void (*sh_text_sink)(void *arg, const char *p, size_t n);

/* Hands text[0, n) to `out` in pieces, escaped as above. A tab or line
 * feed at offset i is the format's own, and stays, when `alt` is null or
 * alt[i] differs from text[i]: `alt` is the same output formatted from
 * the format with its own tabs and line feeds replaced, so it differs
 * exactly there. */
void sh_text_put(const char *text, const char *alt, size_t n, sh_text_sink out, void *arg);

#endif
