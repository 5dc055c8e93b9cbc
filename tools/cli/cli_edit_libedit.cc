// SPDX-License-Identifier: MIT
// The interactive line input through libedit (cli.h): line editing, a
// history in ~/.wlcoord_history, and TAB completion of the menu words
// relative to the current menu and, after services reinit|restart|start|
// stop, of "all" and the service names.
//
// libedit (with the terminal libraries it needs) is loaded with dlopen when
// an interactive session starts on a terminal, not linked: a one-shot query
// or a script then maps none of it (a quarter of a one-shot's time went to
// mapping it). Without the library installed, the terminal's lines are
// read plainly, as a build without libedit reads them, after one line that
// says so.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <editline/readline.h>

#include "cli.h"

const char cli_edit_usage[] =
    "Without command words, reads commands interactively, with line editing,\n"
    "history (~/.wlcoord_history) and TAB completion of menu words; \"q\" leaves\n"
    "a menu and, at the top level, the shell; \"quit\" and \"exit\" leave the\n"
    "cli. TAB also completes \"all\" and the service names after reinit,\n"
    "restart, start and stop. Ctrl-C drops the line being typed; the history\n"
    "is saved however the cli ends (Ctrl-D, q, quit, a lost shell, SIGTERM,\n"
    "SIGHUP). When standard input is not a terminal, its lines are run one\n"
    "after the other without prompts.\n";

namespace {

// The parts of libedit the cli uses, typed as its header declares them.
struct edit_lib {
    decltype(&readline) read_line;
    decltype(&add_history) add;
    decltype(&using_history) use_history;
    decltype(&stifle_history) stifle;
    decltype(&read_history) read_hist;
    decltype(&write_history) write_hist;
    decltype(&rl_completion_matches) matches;
    decltype(&rl_readline_name) name;
    decltype(&rl_attempted_completion_function) attempted;
    decltype(&rl_completion_entry_function) entry;
    decltype(&rl_attempted_completion_over) over;
    decltype(&rl_line_buffer) line_buffer;
    decltype(&rl_catch_signals) catch_signals;
    decltype(&rl_getc_function) getc_fn;
};
edit_lib L;
bool g_loaded;

template <typename T> bool bind(void *lib, const char *name, T *out)
{
    static_assert(sizeof(T) == sizeof(void *), "a symbol's address");
    void *p = dlsym(lib, name);
    memcpy(out, &p, sizeof p);
    return p != nullptr;
}

bool load()
{
    void *lib = dlopen(WLCOORD_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "wlcoord-cli: no line editing (%s)\n", dlerror());
        return false;
    }
    const bool all = bind(lib, "readline", &L.read_line) && bind(lib, "add_history", &L.add) &&
                     bind(lib, "using_history", &L.use_history) &&
                     bind(lib, "stifle_history", &L.stifle) &&
                     bind(lib, "read_history", &L.read_hist) &&
                     bind(lib, "write_history", &L.write_hist) &&
                     bind(lib, "rl_completion_matches", &L.matches) &&
                     bind(lib, "rl_readline_name", &L.name) &&
                     bind(lib, "rl_attempted_completion_function", &L.attempted) &&
                     bind(lib, "rl_completion_entry_function", &L.entry) &&
                     bind(lib, "rl_attempted_completion_over", &L.over) &&
                     bind(lib, "rl_line_buffer", &L.line_buffer) &&
                     bind(lib, "rl_catch_signals", &L.catch_signals) &&
                     bind(lib, "rl_getc_function", &L.getc_fn);
    if (!all) {
        fprintf(stderr, "wlcoord-cli: no line editing (%s lacks %s)\n", WLCOORD_LIBEDIT_SONAME,
                dlerror());
        dlclose(lib);
    }
    return all;
}

cli_buf g_words;     // "services status\n", one line per command path
cli_buf g_services;  // service names, one a line, from the status table
cli_buf g_matches;   // candidates of the completion under way, one a line
size_t g_match_at;
char g_history[4096];

// A word completion may type: printable ASCII only.
bool printable(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)p[i] < 0x20 || (unsigned char)p[i] >= 0x7f)
            return false;
    return n > 0;
}

// Calls fn(line, len) for each line of b.
template <typename F> void each_line(const cli_buf &b, F fn)
{
    for (size_t at = 0; at < b.len;) {
        const char *nl = static_cast<const char *>(memchr(b.p + at, '\n', b.len - at));
        size_t n = nl ? (size_t)(nl - (b.p + at)) : b.len - at;
        fn(b.p + at, n);
        at += n + 1;
    }
}

void load_words(cli_ask ask, void *arg)
{
    cli_buf list;
    if (ask(arg, "\x01words", &list) >= 0)
        each_line(list, [](const char *w, size_t n) {
            if (printable(w, n)) {  // completion types these
                cli_buf_add(&g_words, w, n);
                cli_buf_add(&g_words, "\n", 1);
            }
        });
    cli_buf_free(&list);
}

// The service names: the first column of the rows of "services status"
// (its layout is fixed: two header lines, then one row per service).
void load_service_names(cli_ask ask, void *arg)
{
    bool offered = false;
    each_line(g_words, [&](const char *w, size_t n) {
        offered |= n == 15 && memcmp(w, "services status", 15) == 0;
    });
    cli_buf table;
    if (offered && ask(arg, "services status", &table) == 0) {
        int row = 0;
        each_line(table, [&](const char *p, size_t n) {
            size_t w = strcspn(p, " \t\n");
            if (row++ >= 2 && w <= n && printable(p, w)) {
                cli_buf_add(&g_services, p, w);
                cli_buf_add(&g_services, "\n", 1);
            }
        });
    }
    cli_buf_free(&table);
}

// Appends the blank-separated words of p[0, n) to the prefix, each with a
// blank after it.
void add_words(cli_buf *prefix, const char *p, size_t n, char sep)
{
    for (size_t i = 0; i < n;) {
        while (i < n && (p[i] == sep || p[i] == ' ' || p[i] == '\t'))
            i++;
        size_t j = i;
        while (j < n && p[j] != sep && p[j] != ' ' && p[j] != '\t')
            j++;
        if (j > i) {
            cli_buf_add(prefix, p + i, j - i);
            cli_buf_add(prefix, " ", 1);
        }
        i = j;
    }
}

const char *g_menu = "/";  // the shell's current menu, for the completion

char *next_match(const char *, int state)
{
    if (state == 0)
        g_match_at = 0;
    if (g_match_at >= g_matches.len)
        return nullptr;
    const char *w = g_matches.p + g_match_at;
    size_t n = strcspn(w, "\n");
    g_match_at += n + 1;
    return strndup(w, n);
}

char *no_match(const char *, int) { return nullptr; }

// Candidates for the word being typed: the words one level below the
// current menu and the words typed before it.
char **complete(const char *text, int start, int)
{
    *L.over = 1;
    cli_buf prefix;
    cli_buf_add(&prefix, "", 0);
    add_words(&prefix, g_menu, strlen(g_menu), '/');
    add_words(&prefix, *L.line_buffer, (size_t)start, ' ');
    g_matches.len = 0;
    const size_t tl = strlen(text);
    auto add = [&](const char *w, size_t n) {
        if (n < tl || memcmp(w, text, tl) != 0)
            return;
        bool seen = false;
        each_line(g_matches, [&](const char *m, size_t mn) {
            seen |= mn == n && memcmp(m, w, n) == 0;
        });
        if (!seen) {
            cli_buf_add(&g_matches, w, n);
            cli_buf_add(&g_matches, "\n", 1);
        }
    };
    each_line(g_words, [&](const char *full, size_t n) {
        if (n <= prefix.len || memcmp(full, prefix.p, prefix.len) != 0)
            return;
        if (!memchr(full + prefix.len, ' ', n - prefix.len))
            add(full + prefix.len, n - prefix.len);
    });
    static const char *const with_service[] = {"services reinit ", "services restart ",
                                               "services start ", "services stop "};
    bool takes_service = false;
    for (const char *w : with_service)
        takes_service |= strcmp(prefix.p, w) == 0;
    if (takes_service) {
        add("all", 3);
        each_line(g_services, add);
    } else if (prefix.len > 0) {  // the shell's own work in every menu
        static const char *const own[] = {"h", "help", "q"};
        for (const char *w : own)
            add(w, strlen(w));
    }
    cli_buf_free(&prefix);
    return L.matches(text, next_match);
}

void on_signal(int sig) { cli_signal = sig; }

const int taken[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The line editor's reads, one byte each as its own reader takes them in
// this locale. A signal ends the line at once, however late it comes: the
// taken signals are held while the flag is looked at and let in only
// inside the wait, so one that comes while the editor is busy between two
// reads (redrawing a completion, say) is not lost until the next key.
int read_key(FILE *)
{
    sigset_t held, outside;
    sigemptyset(&held);
    for (int sig : taken)
        sigaddset(&held, sig);
    for (;;) {
        sigprocmask(SIG_BLOCK, &held, &outside);
        if (cli_signal != 0) {
            sigprocmask(SIG_SETMASK, &outside, nullptr);
            return -1;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = ppoll(&p, 1, nullptr, &outside);
        int e = errno;
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (r < 0 && e == EINTR)
            continue;  // the flag is looked at again
        if (r < 0)
            return -1;
        unsigned char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return -1;  // the end of the terminal's input, or its failure
    }
}

// Handlers without SA_RESTART, so that a wait for the shell's answer ends
// too. The line editor's own handlers stay out (they would pass the signal
// on to the whole group).
void take_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : taken)
        sigaction(sig, &sa, nullptr);
    *L.catch_signals = 0;
}

}  // namespace

void cli_edit_begin(cli_ask ask, void *arg)
{
    g_loaded = load();
    if (!g_loaded)
        return;
    take_signals();
    load_words(ask, arg);
    load_service_names(ask, arg);
    *L.name = "wlcoord-cli";
    *L.attempted = complete;
    *L.entry = no_match;
    *L.getc_fn = read_key;  // before the editor is set up: it takes it then
    L.use_history();
    L.stifle(500);
    const char *home = getenv("HOME");
    if (home && *home &&
        snprintf(g_history, sizeof g_history, "%s/.wlcoord_history", home) < (int)sizeof g_history)
        L.read_hist(g_history);
    else
        g_history[0] = '\0';
}

bool cli_edit_read(const char *prompt, const char *menu, char *line, size_t cap, bool *too_long)
{
    if (!g_loaded) {
        fputs(prompt, stdout);
        fflush(stdout);
        return cli_read_plain_line(line, cap, too_long);
    }
    g_menu = menu;
    *too_long = false;  // the shell says so of a long line typed
    char *l = L.read_line(prompt);
    if (!l)
        return false;
    snprintf(line, cap, "%s", l);
    *too_long = strlen(l) > kCommandLineMax;
    free(l);
    return true;
}

void cli_edit_keep(const char *line)
{
    if (g_loaded)
        L.add(line);
}

void cli_edit_end(void)
{
    if (g_loaded && g_history[0] && L.write_hist(g_history) != 0)
        fprintf(stderr, "wlcoord-cli: cannot save the history in %s: %s\n", g_history,
                strerror(errno));
}
