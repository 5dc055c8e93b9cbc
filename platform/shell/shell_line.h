/* SPDX-License-Identifier: MIT */
/* Line assembly for the command shell (internal).
 *
 * Turns the raw byte stream of a connection into bounded command lines:
 * telnet negotiation (IAC sequences) is dropped, CR, LF and CR LF end a
 * line, control bytes other than tab and SOH (the machine-mode marker) are
 * dropped, and a line longer than SH_LINE_MAX is reported once and skipped.
 * Pure code without I/O or locks: one sh_line per session thread.
 */
#ifndef PLATFORM_SHELL_LINE_H
#define PLATFORM_SHELL_LINE_H

#include <stddef.h>
#include <stdint.h>

#define SH_LINE_MAX 1024   /* bytes of one command line, without terminator */
#define SH_SB_MAX   64     /* bytes of a telnet subnegotiation we skip at most */
#define SH_SOH      '\x01' /* first byte of a machine-protocol request */

enum sh_line_event {
    SH_LINE_NONE = 0,     /* all bytes consumed, no line complete */
    SH_LINE_READY = 1,    /* l->buf holds a terminated line of l->len bytes */
    SH_LINE_TOO_LONG = 2, /* a line over SH_LINE_MAX ended; its bytes are gone */
};

typedef struct sh_line {
    char buf[SH_LINE_MAX + 1];
    size_t len;
    uint8_t telnet;   /* telnet parser state */
    uint8_t after_cr; /* last byte ended a line with CR */
    uint8_t overlong; /* current line passed SH_LINE_MAX */
    uint8_t sb_len;   /* bytes skipped in the current subnegotiation */
    uint8_t ended;    /* buf holds a line handed out by the last call */
} sh_line;

void sh_line_init(sh_line *l);

/* Consumes bytes of `p` up to and including the end of the next line.
 * Returns the number of bytes consumed and sets *event. After READY or
 * TOO_LONG the caller handles the line and calls again with the rest; the
 * next call starts a new line. */
size_t sh_line_feed(sh_line *l, const unsigned char *p, size_t n, int *event);

/* Non-zero when the line looks like the start of an HTTP request or one of
 * its header lines ("GET / HTTP/1.1", "POST ...", "Host: ..."): a web page
 * can make a browser post to a loopback port. */
int sh_line_is_http(const char *line);

#endif
