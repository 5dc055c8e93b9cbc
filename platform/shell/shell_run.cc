// SPDX-License-Identifier: MIT
// Command lines outside any connection (shell_run.h): a session of its own
// whose output is gathered instead of written to a socket.
#include "shell/shell_run.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "shell/shell_line.h"
#include "shell/shell_log.h"
#include "shell/shell_session.h"

namespace {

// Runs one command line in a throwaway session whose sink gathers the output into a growing heap
// buffer. The synchronous call does this on the caller's thread; the async one copies the line
// into a job, and job_main makes the same call on a new thread, then reports through the callback.
// The place taken before the thread starts is given back once, by job_main or by the failed start.
struct gathered {
    sh_run_text *out;
    size_t max;
    size_t cap;
};

// Appends, growing the buffer; false without memory.
bool append(gathered *g, const char *bytes, size_t len)
{
    sh_run_text *t = g->out;
    if (t->len + len > g->cap) {
        size_t cap = g->cap ? g->cap : 1024;
        // With 1000 bytes held, room for 1024 and 3000 more coming, the room doubles to 4096; the
        // extra byte allocated is for the NUL.
        while (cap < t->len + len)
            cap *= 2;
        char *b = static_cast<char *>(realloc(t->text, cap + 1));
        if (!b)
            return false;
        t->text = b;
        g->cap = cap;
    }
    memcpy(t->text + t->len, bytes, len);
    t->len += len;
    t->text[t->len] = '\0';
    return true;
}

void gather(void *arg, const char *bytes, size_t len)
{
    gathered *g = static_cast<gathered *>(arg);
    sh_run_text *t = g->out;
    if (t->cut)
        return;
    if (t->len + len > g->max) {
        t->cut = 1;
        // Keeps the part that still fits: with max 100 and 90 held, 30 more bytes add 10.
        len = g->max - t->len;
    }
    if (!append(g, bytes, len))
        t->cut = 1;
}

// The async run's output, bounded: past SH_RUN_OUT_MAX less the note's
// room the rest is dropped, and the note says so.
constexpr char CUT_NOTE[] = "\n[output cut]\n";
// 65536 less the note's 14 bytes, its NUL not counted: 65522.
constexpr size_t KEPT_MAX = SH_RUN_OUT_MAX - (sizeof CUT_NOTE - 1);

struct job {
    sh_run_done done;
    void *arg;
    int json;
    char line[SH_LINE_MAX + 1];
};

void *job_main(void *p)
{
    job *j = static_cast<job *>(p);
    sh_run_text t = {};
    int status = sh_run_line_text(j->line, j->json, KEPT_MAX, &t);
    if (t.cut) {
        // The real capacity is not known here; giving the length instead makes append reallocate
        // before it writes.
        gathered g = {&t, SH_RUN_OUT_MAX, t.len};
        append(&g, CUT_NOTE, sizeof CUT_NOTE - 1);
        Dbgf(sh_log(), 0, 0, "shell: output of '%s' cut at %zu bytes\n", j->line, KEPT_MAX);
    }
    // The output is freed right after, so the callback must copy what it keeps.
    j->done(j->arg, status, t.text ? t.text : "", t.len);
    free(t.text);
    free(j);
    sh_place_give();
    return nullptr;
}

}  // namespace

int sh_run_line_text(const char *line, int json, size_t max, sh_run_text *out)
{
    *out = sh_run_text{};
    sh_session *s = static_cast<sh_session *>(malloc(sizeof(sh_session)));
    if (!s) {
        Dbgf(sh_log(), 0, 0, "shell: no memory to run '%s'\n", line);
        return -1;
    }
    gathered g = {out, max, 0};
    sh_session_init(s, -1, 0, -1);
    s->sink = gather;
    s->sink_arg = &g;
    s->json = json;
    sh_session_line(s, line);
    int status = s->status;
    s->magic = 0;
    free(s);
    return status;
}

int sh_run_line_async(const char *line, int json, sh_run_done done, void *arg)
{
    size_t n = strlen(line);
    if (n > SH_LINE_MAX || !done)
        return -1;
    if (sh_place_take() != 0) {
        Dbgf(sh_log(), 0, 1, "shell: every place is taken, '%s' not run\n", line);
        return -1;
    }
    job *j = static_cast<job *>(malloc(sizeof(job)));
    // Stands when malloc fails, so both failures share the cleanup below.
    int err = ENOMEM;
    if (j) {
        *j = job{done, arg, json, {}};
        memcpy(j->line, line, n + 1);
        err = sh_thread_start(job_main, j);
    }
    if (err != 0) {
        free(j);
        sh_place_give();
        Dbgf(sh_log(), 0, 0, "shell: cannot start a thread for '%s': %s\n", line, strerror(err));
        return -1;
    }
    return 0;
}
