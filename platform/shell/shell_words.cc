// SPDX-License-Identifier: MIT
// cmdWordFirst: the first word of a handler's argument text.
#include <string.h>

#include "platform/cmd.h"
#include "shell/shell_log.h"
#include "shell/shell_session.h"

namespace {

// Words handed out on this thread since the shell last started a handler
// here; every word stays valid until the handler returns (as long as the
// handler's words fit; then the buffer starts over, with a log line).
constexpr size_t WORDS_MAX = 2 * (SH_LINE_MAX + 1);
struct word_buffer {
    size_t used;
    char text[WORDS_MAX];
};
thread_local word_buffer words;

}  // namespace

void sh_words_reset(void) { words.used = 0; }

extern "C" const char *cmdWordFirst(const char *text)
{
    if (!text)
        return nullptr;
    while (*text == ' ' || *text == '\t')
        text++;
    size_t n = strcspn(text, " \t\r\n");
    if (n == 0)
        return nullptr;
    if (n + 1 > WORDS_MAX) {
        Dbgf(sh_log(), 0, 0, "shell: cmdWordFirst: word of %zu bytes is longer than %zu\n", n,
             WORDS_MAX - 1);
        return nullptr;
    }
    if (words.used + n + 1 > WORDS_MAX) {
        Dbgf(sh_log(), 0, 2, "shell: cmdWordFirst: word buffer of this thread starts over\n");
        words.used = 0;
    }
    char *w = words.text + words.used;
    memcpy(w, text, n);
    w[n] = '\0';
    words.used += n + 1;
    return w;
}
