// SPDX-License-Identifier: MIT
// Text that reaches an operator's terminal: see shell_text.h.
#include "shell/shell_text.h"

#include <stdint.h>

#include "shell/shell_line.h"

// Decodes and checks single UTF-8 sequences, and uses that to pass a text on with its unprintable
// bytes escaped. sh_text_put keeps a run of bytes shown as they are and calls the sink only when
// an escape interrupts the run or the text ends.
size_t sh_utf8_len(const unsigned char *p, size_t n, unsigned *cp_out)
{
    unsigned c = p[0];
    size_t len;
    unsigned min;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for length 2, 3 or 4. E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    unsigned cp = c & (0x7fu >> len);
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3fu);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    *cp_out = cp;
    return len;
}

void sh_text_put(const char *text, const char *alt, size_t n, sh_text_sink out, void *arg)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t run = 0;  // start of the bytes shown as they are, not yet handed on
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t len = 1;
        unsigned cp = 0;
        // A failed decode sets len to 0, but the escape path steps one byte regardless. C2 9B
        // decodes to 0x9B, below 0xA0, and comes out as \xc2\x9b.
        bool shown = (c >= 0x20 && c < 0x7f) || c == SH_SOH ||
                     ((c == '\t' || c == '\n') && (!alt || alt[i] != text[i])) ||
                     (c >= 0x80 && (len = sh_utf8_len(p + i, n - i, &cp)) != 0 && cp >= 0xa0);
        if (shown) {
            i += len;
            continue;
        }
        out(arg, text + run, i - run);
        char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        size_t w = 4;
        if (c == '\n' || c == '\t' || c == '\r') {
            esc[1] = c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
            w = 2;
        }
        out(arg, esc, w);
        run = ++i;
    }
    out(arg, text + run, n - run);
}
