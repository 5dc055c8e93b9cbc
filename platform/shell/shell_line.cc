// SPDX-License-Identifier: MIT
// Line assembly: telnet filtering, line ends and the length bound.
#include "shell/shell_line.h"

#include <string.h>
#include <strings.h>

namespace {

enum : uint8_t {
    TN_DATA = 0,
    TN_IAC,     // after IAC
    TN_OPT,     // after IAC WILL/WONT/DO/DONT: one option byte follows
    TN_SB,      // inside IAC SB ... IAC SE
    TN_SB_IAC,  // IAC inside a subnegotiation
};

constexpr unsigned char IAC = 255, DONT = 254, WILL = 251, SB = 250, SE = 240;

void put(sh_line *l, unsigned char c)
{
    if (l->len < SH_LINE_MAX)
        l->buf[l->len++] = (char)c;
    else
        l->overlong = 1;
}

// Ends the current line; returns the event to report.
int finish(sh_line *l)
{
    int ev = l->overlong ? SH_LINE_TOO_LONG : SH_LINE_READY;
    if (l->overlong)
        l->len = 0;
    l->buf[l->len] = '\0';
    l->ended = 1;
    return ev;
}

}  // namespace

void sh_line_init(sh_line *l) { memset(l, 0, sizeof *l); }

size_t sh_line_feed(sh_line *l, const unsigned char *p, size_t n, int *event)
{
    *event = SH_LINE_NONE;
    if (l->ended) {  // the last line was handed out
        l->ended = 0;
        l->len = 0;
        l->overlong = 0;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        switch (l->telnet) {
        case TN_IAC:
            if (c == IAC) {  // escaped 0xff: a data byte
                l->telnet = TN_DATA;
                put(l, c);
            } else if (c >= WILL && c <= DONT) {
                l->telnet = TN_OPT;
            } else if (c == SB) {
                l->telnet = TN_SB;
                l->sb_len = 0;
            } else {
                l->telnet = TN_DATA;  // two-byte command (NOP, AYT, ...)
            }
            continue;
        case TN_OPT:
            l->telnet = TN_DATA;
            continue;
        case TN_SB:
        case TN_SB_IAC:
            // A subnegotiation is short; junk that merely looks like one
            // must not swallow the rest of the session.
            if (++l->sb_len > SH_SB_MAX)
                l->telnet = TN_DATA;
            else if (l->telnet == TN_SB_IAC)
                l->telnet = c == SE ? TN_DATA : TN_SB;
            else if (c == IAC)
                l->telnet = TN_SB_IAC;
            continue;
        default:
            break;
        }
        if (c == IAC) {
            l->telnet = TN_IAC;
            l->after_cr = 0;
            continue;
        }
        if (c == '\n' || c == '\0') {
            if (l->after_cr) {  // LF or NUL after CR: same line end
                l->after_cr = 0;
                continue;
            }
            if (c == '\0')
                continue;
            *event = finish(l);
            return i + 1;
        }
        if (c == '\r') {
            l->after_cr = 1;
            *event = finish(l);
            return i + 1;
        }
        l->after_cr = 0;
        if ((c < 0x20 && c != '\t' && c != (unsigned char)SH_SOH) || c == 0x7f)
            continue;  // control bytes carry no command
        put(l, c);
    }
    return n;
}

int sh_line_is_http(const char *line)
{
    static const char *const methods[] = {
        "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE ",
    };
    for (const char *m : methods)
        if (strncmp(line, m, strlen(m)) == 0)
            return 1;
    return strncasecmp(line, "Host:", 5) == 0;
}
