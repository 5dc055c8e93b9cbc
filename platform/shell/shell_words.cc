// SPDX-License-Identifier: MIT
// cmdWordFirst: the first word of a handler's argument text.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "platform/cmd.h"
#include "shell/shell_log.h"
#include "shell/shell_session.h"

namespace {

// Words handed out on this thread since the shell last started a handler
// here; every word stays valid until the handler returns (as long as the
// handler's words fit; then the buffer starts over, with a log line).
// The buffer is allocated on a thread's first call and freed when the
// thread ends: only the shell's session threads call here, and a buffer
// in thread-local storage would take its room on every thread's stack.
constexpr size_t WORDS_MAX = 2 * (SH_LINE_MAX + 1);
struct word_buffer {
    size_t used;
    char text[WORDS_MAX];
};
thread_local word_buffer *words;
pthread_key_t words_key;
pthread_once_t words_once = PTHREAD_ONCE_INIT;

// At the thread's end; a later call on the way out allocates afresh.
void drop_words(void *w)
{
    words = nullptr;
    free(w);
}

void make_key() { pthread_key_create(&words_key, drop_words); }

word_buffer *this_thread_words()
{
    if (words)
        return words;
    pthread_once(&words_once, make_key);
    auto *w = static_cast<word_buffer *>(malloc(sizeof(word_buffer)));
    if (!w)
        return nullptr;
    w->used = 0;
    if (pthread_setspecific(words_key, w) != 0) {
        free(w);
        return nullptr;
    }
    words = w;
    return w;
}

}  // namespace

void sh_words_reset(void)
{
    if (words)
        words->used = 0;
}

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
    word_buffer *b = this_thread_words();
    if (!b) {
        Dbgf(sh_log(), 0, 0, "shell: cmdWordFirst: no memory for this thread's words\n");
        return nullptr;
    }
    if (b->used + n + 1 > WORDS_MAX) {
        Dbgf(sh_log(), 0, 2, "shell: cmdWordFirst: word buffer of this thread starts over\n");
        b->used = 0;
    }
    char *w = b->text + b->used;
    memcpy(w, text, n);
    w[n] = '\0';
    b->used += n + 1;
    return w;
}
