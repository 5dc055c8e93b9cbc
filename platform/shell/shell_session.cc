// SPDX-License-Identifier: MIT
// A session: line handling, menu navigation, the library's own handlers,
// cmdf and the machine mode.
#include "shell/shell_session.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "shell/shell_log.h"
#include "shell/shell_text.h"

namespace {

// Reads bytes from a socket, cuts them into lines and runs each line as a menu command or, after
// an SOH byte, as a machine request. The line handler copies the current menu path into the d_
// fields, and dispatch matches one word and notes entry and depth there before it calls the
// handler. cmdMenu, help and quit work from those notes, and cmdMenu calls dispatch again for the
// words that follow. Output from handlers and shell gathers in one buffer through put, and
// end_reply closes each line with a prompt or marker and flushes.
constexpr uint32_t SESSION_MAGIC = 0x5345534eu;

const char BANNER[] =
    "wlcoord operator shell -- h lists the commands, help explains them, q quits\n";

// Handlers carry the session as an untyped pointer; null or a pointer without the magic gives
// null, and the callers then return without touching anything.
sh_session *session_of(void *ctx)
{
    sh_session *s = static_cast<sh_session *>(ctx);
    return s && s->magic == SESSION_MAGIC ? s : nullptr;
}

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Appends bytes to the output; handler text never carries the machine
// protocol's marker byte.
void put(sh_session *s, const char *p, size_t n, int from_handler)
{
    if (s->broken)
        return;
    for (size_t i = 0; i < n; i++) {
        // The buffer is flushed only when another byte has to go in, so exactly sizeof s->out
        // bytes can stay pending until the next put or flush.
        if (s->out_len == sizeof s->out) {
            sh_session_flush(s);
            if (s->broken)
                return;
        }
        char c = p[i];
        if (from_handler && c == SH_SOH)
            c = '?';
        s->out[s->out_len++] = c;
        s->last_nl = c == '\n';
    }
}

void puts_raw(sh_session *s, const char *text) { put(s, text, strlen(text), 0); }

// Output of the shell itself (not of a handler): formatted, short.
void say(sh_session *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(sh_session *s, const char *fmt, ...)
{
    char buf[SH_LINE_MAX + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, which may exceed the buffer; the count is then held
    // to the bytes really stored, without the NUL. The text counts as handler text, so an SOH in
    // an echoed word cannot pass as a marker.
    if (n > 0)
        put(s, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1, 1);
}

void put_piece(void *s, const char *p, size_t n) { put(static_cast<sh_session *>(s), p, n, 1); }

size_t layout_bytes(const char *p, size_t n)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        k += p[i] == '\t' || p[i] == '\n';
    return k;
}

// Puts what cmdf formatted (text[0, n) of `fmt` and the arguments `ap`)
// with everything escaped that is not the format's own layout or
// printable (shell_text.h). When the text has as many tabs and line feeds
// as the format and nothing was cut, they are all the format's. Otherwise
// the arguments brought some: the text is formatted once more from the
// format with its own tabs and line feeds made blanks, and differs from
// the first exactly where those stand. Without memory for that every tab
// and line feed is escaped, the safe side.
void put_formatted(sh_session *s, const char *fmt, const char *text, size_t n, bool cut, va_list ap)
{
    size_t fmt_len = strlen(fmt);
    // Uncut text holds all of the format's own tabs and line feeds, so equal counts leave none for
    // the arguments. In cut text the format's last line feed may be missing while an argument
    // supplies one, and equal counts would prove nothing.
    if (!cut && layout_bytes(text, n) == layout_bytes(fmt, fmt_len)) {
        sh_text_put(text, nullptr, n, put_piece, s);
        return;
    }
    char *blank_fmt = static_cast<char *>(malloc(fmt_len + 1));
    char *alt = static_cast<char *>(malloc(n + 1));
    if (blank_fmt && alt) {
        for (size_t i = 0; i <= fmt_len; i++)
            blank_fmt[i] = fmt[i] == '\t' || fmt[i] == '\n' ? ' ' : fmt[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Each replacement is one byte for one byte, so offsets in both texts agree. With format
        // "%s\n" and argument "a\tb", text is "a\tb\n" and alt is "a\tb ": they differ only at
        // offset 3, so the line feed stays and the tab at offset 1 is escaped. The same bound n +
        // 1 cuts alt where text was cut.
        int m = vsnprintf(alt, n + 1, blank_fmt, ap);
#pragma GCC diagnostic pop
        sh_text_put(text, m >= 0 ? alt : text, n, put_piece, s);
    } else {
        sh_text_put(text, text, n, put_piece, s);
    }
    free(blank_fmt);
    free(alt);
}

// A word of the operator's line, safe to echo to a terminal.
void printable(char *dst, size_t cap, const char *src)
{
    size_t i = 0;
    for (; src[i] && i + 1 < cap; i++) {
        unsigned char c = (unsigned char)src[i];
        dst[i] = c < 0x20 || c >= 0x7f ? '?' : (char)c;
    }
    dst[i] = '\0';
}

const char *summary(const menu_entry *e) { return e->help && e->help[0] ? e->help[0] : e->name; }

// The walk ends at the entry without a name or after SH_TABLE_MAX entries, whichever comes first.
// A null table holds nothing.
const menu_entry *find_in(const menu_entry *table, const char *word)
{
    for (int i = 0; table && i < SH_TABLE_MAX && table[i].name; i++)
        if (strcmp(table[i].name, word) == 0)
            return &table[i];
    return nullptr;
}

// The table the entry being run was found in; null for the top level.
const menu_entry *dispatch_table(const sh_session *s)
{
    return s->d_depth > 0 ? s->d_path[s->d_depth - 1]->sub : nullptr;
}

// Calls fn for every entry of a table, or of the top level (the shell's
// own entries, then each registered menu under a use of its slot).
template <typename F> void each_entry(const menu_entry *table, F fn)
{
    if (table) {
        for (int i = 0; i < SH_TABLE_MAX && table[i].name; i++)
            fn(&table[i]);
        return;
    }
    // The use on a slot is held while fn runs, including any walk fn makes into the entry's
    // sub-entries, and is released before the next slot is tried.
    for (const menu_entry *e = sh_builtin_menu; e->name; e++)
        fn(e);
    for (int i = 0; i < SH_MENU_MAX; i++) {
        sh_menu_ref ref;
        if (sh_menu_acquire(i, 0, &ref) == 0) {
            fn(ref.entry);
            sh_menu_release(&ref);
        }
    }
}

void dispatch(sh_session *s, int depth, const char *text);

// The current menu as a path: "/" at the top, "/services" inside it.
void path_text(const sh_session *s, char *buf, size_t cap)
{
    size_t n = (size_t)snprintf(buf, cap, "%s", s->depth ? "" : "/");
    // snprintf returns the length it wanted, so n can pass cap when a name is cut; the loop test
    // then stops before cap - n would wrap around.
    for (int i = 0; i < s->depth && n < cap; i++)
        n += (size_t)snprintf(buf + n, cap - n, "/%s", s->path[i]->name);
}

// Walks the menus depth first with one shared prefix buffer. With prefix "services" (len 8) and
// entry "status", 7 bytes are appended, "services status" is printed, and the recursion would go
// on from len 15. A path that does not fit is left out together with everything below it.
void list_words(sh_session *s, char *prefix, size_t len, const menu_entry *table, int depth)
{
    each_entry(table, [&](const menu_entry *e) {
        int n = snprintf(prefix + len, SH_LINE_MAX - len, "%s%s", len ? " " : "", e->name);
        if (n <= 0 || len + (size_t)n >= SH_LINE_MAX)
            return;
        say(s, "%s\n", prefix);
        if (e->sub && depth + 1 < SH_DEPTH_MAX)
            list_words(s, prefix, len + (size_t)n, e->sub, depth + 1);
        // Cuts the prefix back to the caller's part, since deeper levels wrote behind it.
        prefix[len] = '\0';
    });
}

void request(sh_session *s, const char *req)
{
    if (strcmp(req, "machine") == 0) {
        s->machine = 1;
        puts_raw(s, "\x01machine ok\n");
        return;
    }
    if (strcmp(req, "json") == 0) {
        s->json = 1;
        return;
    }
    if (strcmp(req, "words") == 0) {
        char prefix[SH_LINE_MAX + 1] = "";
        list_words(s, prefix, 0, nullptr, 0);
        return;
    }
    char word[64];
    printable(word, sizeof word, req);
    s->status = 3;
    say(s, "unknown request '%s'\n", word);
}

// Prompt, or end marker, after a line.
void end_reply(sh_session *s, int was_request_machine)
{
    char path[SH_DEPTH_MAX * 64];
    // After an HTTP request line the peer gets neither prompt nor marker.
    if (s->silent_end)
        return;
    if (s->sink) {
        sh_session_flush(s);
        return;
    }
    if (s->machine) {
        // The marker has to start a line of its own, so output that ended without a line feed gets
        // one first.
        if (!s->last_nl)
            puts_raw(s, "\n");
        if (s->ending)
            puts_raw(s, "\001bye\n");
        // The request that switches machine mode on is answered by its "machine ok" line alone.
        // Repeated when the mode is already on, it gets that line and an end marker too.
        if (!was_request_machine) {
            path_text(s, path, sizeof path);
            char marker[sizeof path + 32];
            snprintf(marker, sizeof marker, "\001end %d %s\n", s->status, path);
            puts_raw(s, marker);
        }
    } else if (s->ending) {
        puts_raw(s, "bye\n");
    } else {
        path_text(s, path, sizeof path);
        puts_raw(s, SH_PROMPT);
        if (s->depth)
            puts_raw(s, path);
        puts_raw(s, "> ");
    }
    sh_session_flush(s);
}

void dispatch(sh_session *s, int depth, const char *text)
{
    char word[SH_LINE_MAX + 1];
    text = skip_blanks(text);
    size_t n = strcspn(text, " \t");
    if (n > SH_LINE_MAX)  // only from a handler calling cmdMenu with text of its own
        n = SH_LINE_MAX;
    memcpy(word, text, n);
    word[n] = '\0';
    const char *rest = skip_blanks(text + n);

    const menu_entry *e;
    if (depth == 0) {
        e = find_in(sh_builtin_menu, word);
        // A successful find leaves the use on the menu in d_top, which sh_session_line releases
        // after the handler has returned. Built-in entries are looked up first, so a registered
        // menu cannot take over h, help or q at the top level.
        if (!e && sh_menu_find(word, &s->d_top) == 0)
            e = s->d_top.entry;
    } else {
        // h, help and q work in every menu, also in one that lacks them
        e = find_in(s->d_path[depth - 1]->sub, word);
        if (!e)
            e = find_in(sh_builtin_menu, word);
    }
    char shown[128];
    if (!e) {
        printable(shown, sizeof shown, word);
        s->status = 1;
        say(s, "unknown command '%s' -- h lists the commands\n", shown);
        return;
    }
    // An entry's own handler goes before its sub-entries; such a handler can still call cmdMenu to
    // have them served.
    cmd_handler fn = e->handler ? e->handler : e->sub ? cmdMenu : nullptr;
    if (!fn) {
        printable(shown, sizeof shown, word);
        say(s, "'%s' has no handler\n", shown);
        return;
    }
    // These must be set before the call, because the handler may be cmdMenu, help or quit, which
    // read them. A nested dispatch overwrites them with the inner entry.
    s->d_entry = e;
    s->d_depth = depth;
    // This also runs for a command reached through cmdMenu, so words an outer handler took earlier
    // may be overwritten by the inner one.
    sh_words_reset();
    fn(s, rest);
}

}  // namespace

const menu_entry sh_builtin_menu[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
    {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},
    {nullptr, nullptr, nullptr, nullptr},
};

void sh_session_init(sh_session *s, int fd, unsigned number, int idle_ms)
{
    memset(s, 0, sizeof *s);
    s->magic = SESSION_MAGIC;
    s->fd = fd;
    s->number = number;
    s->idle_ms = idle_ms;
    s->last_nl = 1;
    // Slot -1 means that no registration is referred to; slot numbers start at 0, so the zeros
    // from memset would not do.
    s->top.slot = -1;
    s->d_top.slot = -1;
    sh_line_init(&s->line);
}

void sh_session_flush(sh_session *s)
{
    if (s->sink) {
        if (s->out_len)
            s->sink(s->sink_arg, s->out, s->out_len);
        s->out_len = 0;
        return;
    }
    size_t off = 0;
    while (off < s->out_len && !s->broken) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t w = send(s->fd, s->out + off, s->out_len - off, MSG_NOSIGNAL);
        if (w > 0) {
            off += (size_t)w;
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            s->broken = 1;
            Dbgf(sh_log(), 0, 2, "shell: session %u: write failed (%s); output dropped\n",
                 s->number, w < 0 ? strerror(errno) : "nothing written");
        }
    }
    // Emptied after a failure as well, so that put finds room and the dropped bytes are not sent
    // later.
    s->out_len = 0;
}

void sh_session_line(sh_session *s, const char *line)
{
    s->status = 0;
    const char *text = skip_blanks(line);
    if (sh_line_is_http(text)) {
        DbgfLimited(sh_log(), 0, 0, "shell: session %u: HTTP request line, connection closed\n",
                    s->number);
        s->ending = 1;
        s->silent_end = 1;
        return;
    }
    if (*text == SH_SOH) {
        int was_machine = s->machine;
        request(s, text + 1);
        end_reply(s, !was_machine && s->machine);
        return;
    }
    if (*text) {
        // Between lines the session holds no use on its menu, only slot and serial. The use is
        // taken anew before dispatch reads the tables in the path; if that fails, the line is
        // still run, but from the top level.
        if (s->depth > 0 && sh_menu_acquire(s->top.slot, s->top.serial, &s->d_top) != 0) {
            s->depth = 0;
            say(s, "the menu you were in is gone; back at the top level\n");
        }
        // The handler works on a copy, so "menu cmd" can go down into a menu without moving the
        // operator there. Only cmdMenu without further words and cmdQuit change the lasting
        // position.
        memcpy(s->d_path, s->path, sizeof s->path);
        s->d_entry = nullptr;
        s->d_depth = 0;
        s->json_asked = 0;
        dispatch(s, s->depth, text);
        // Only a line that still has status 0 gets this, so an unknown command or a failure the
        // handler reported keeps its own status.
        if (s->json && !s->json_asked && s->status == 0) {
            s->status = CMD_STATUS_NO_JSON;
            say(s, "this command has no JSON form\n");
        }
        if (s->d_top.slot >= 0) {
            sh_menu_release(&s->d_top);
            s->d_top.slot = -1;
        }
        s->d_entry = nullptr;
    }
    end_reply(s, 0);
}

void sh_session_run(sh_session *s)
{
    puts_raw(s, BANNER);
    end_reply(s, 0);
    unsigned char buf[4096];
    while (!s->ending && !s->broken) {
        struct pollfd p = {s->fd, POLLIN, 0};
        int r = poll(&p, 1, s->idle_ms);
        if (r == 0) {
            say(s, "idle for %d s, closing the session\n", s->idle_ms / 1000);
            sh_session_flush(s);
            Dbgf(sh_log(), 0, 1, "shell: session %u: idle timeout\n", s->number);
            break;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            Dbgf(sh_log(), 0, 0, "shell: session %u: poll: %s\n", s->number, strerror(errno));
            break;
        }
        ssize_t n = recv(s->fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t off = 0;
        // One recv can bring several lines or part of one. Each feed reports how many bytes it
        // took, and what follows a line that ends the session is not handled.
        while (off < (size_t)n && !s->ending && !s->broken) {
            int ev;
            off += sh_line_feed(&s->line, buf + off, (size_t)n - off, &ev);
            if (ev == SH_LINE_READY) {
                sh_session_line(s, s->line.buf);
            } else if (ev == SH_LINE_TOO_LONG) {
                // Such a line does not reach sh_session_line, which would reset the status, so it
                // is set here for the end marker.
                s->status = 2;
                say(s, "line too long (more than %d bytes), ignored\n", SH_LINE_MAX);
                end_reply(s, 0);
            }
        }
    }
}

extern "C" {

int cmdf(void *ctx, const char *fmt, ...)
{
    sh_session *s = session_of(ctx);
    if (!s || !fmt || s->broken)
        return -1;
    char small[1024];
    va_list ap, again, layout;
    va_start(ap, fmt);
    // A va_list is used up by one vsnprintf, so the heap pass and the layout pass each need a
    // copy, and every return path has to end both.
    va_copy(again, ap);
    va_copy(layout, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        va_end(layout);
        Dbgf(sh_log(), 0, 0, "shell: cmdf: bad format '%s'\n", fmt);
        return -1;
    }
    // Long text: formatted whole on the heap, up to the bound; what is cut
    // is said, to the operator and in the log.
    size_t want = (size_t)n, shown = want;
    char *text = small, *big = nullptr;
    // A length of 1024 already needs the heap, since the NUL takes a byte. A want of 70000 is
    // shown as 65536 bytes plus the note; without heap memory the first 1023 bytes in small are
    // shown.
    if (want >= sizeof small) {
        shown = want > SH_CMDF_MAX ? SH_CMDF_MAX : want;
        big = static_cast<char *>(malloc(shown + 1));
        if (big) {
            vsnprintf(big, shown + 1, fmt, again);
            text = big;
        } else {
            shown = sizeof small - 1;
        }
    }
    va_end(again);
    put_formatted(s, fmt, text, shown, shown < want, layout);
    va_end(layout);
    free(big);
    if (shown < want) {
        say(s, "\n[output cut: %zu of %zu bytes shown]\n", shown, want);
        Dbgf(sh_log(), 0, 0, "shell: cmdf: %zu bytes of output cut to %zu\n", want, shown);
    }
    // Counts the formatted bytes before escaping, so more may have gone out.
    return s->broken ? -1 : (int)shown;
}

int cmdStatusSet(void *ctx, int status)
{
    sh_session *s = session_of(ctx);
    if (!s)
        return -1;
    // Any other value becomes CMD_STATUS_FAILED, which keeps a handler from reporting codes the
    // shell sets itself, such as 1 for an unknown command.
    if (status != CMD_STATUS_OK && status != CMD_STATUS_USAGE)
        status = CMD_STATUS_FAILED;
    s->status = status;
    return 0;
}

int cmdJsonWanted(void *ctx)
{
    sh_session *s = session_of(ctx);
    if (!s)
        return 0;
    s->json_asked = 1;
    return s->json;
}

void cmdMenu(void *ctx, const char *args)
{
    sh_session *s = session_of(ctx);
    if (!s)
        return;
    const menu_entry *e = s->d_entry;
    int depth = s->d_depth;
    if (!e || !e->sub) {
        say(s, "'%s' is not a menu\n", e ? e->name : "?");
        return;
    }
    // depth is the index written in d_path, so with SH_DEPTH_MAX 4 the last usable value is 3.
    if (depth >= SH_DEPTH_MAX) {
        say(s, "menus nested deeper than %d levels are not followed\n", SH_DEPTH_MAX);
        return;
    }
    s->d_path[depth] = e;
    const char *rest = skip_blanks(args ? args : "");
    if (*rest) {  // "menu cmd": run cmd inside, stay here
        dispatch(s, depth + 1, rest);
        return;
    }
    memcpy(s->path, s->d_path, sizeof s->path);
    s->depth = depth + 1;
    // Only slot and serial matter from here on: the use itself is released at the end of this
    // line, and the next line takes a new one with them.
    s->top = s->d_top;  // the registration the whole path hangs from
    s->json_asked = 1;  // moving between menus prints nothing, in any form
}

void cmdHelpShort(void *ctx, const char *args)
{
    (void)args;
    sh_session *s = session_of(ctx);
    if (!s)
        return;
    // The table comes from where h was found, so "services h" typed at the top lists the services
    // menu, without the built-in entries.
    each_entry(dispatch_table(s), [s](const menu_entry *e) { say(s, "%s\n", summary(e)); });
}

void cmdHelpLong(void *ctx, const char *args)
{
    (void)args;
    sh_session *s = session_of(ctx);
    if (!s)
        return;
    each_entry(dispatch_table(s), [s](const menu_entry *e) {
        if (!e->help || !e->help[0]) {
            say(s, "%s\n", e->name);
            return;
        }
        for (int i = 0; i < SH_TABLE_MAX && e->help[i]; i++) {
            // Goes to put directly, so a help line longer than the buffer in say is not cut.
            put(s, e->help[i], strlen(e->help[i]), 1);
            put(s, "\n", 1, 0);
        }
    });
}

void cmdQuit(void *ctx, const char *args)
{
    (void)args;
    sh_session *s = session_of(ctx);
    if (!s)
        return;
    s->json_asked = 1;
    // Leaves the menu in which q was found. Inside "/services" d_depth is 1 and depth drops to 0;
    // "services q" typed at the top finds depth already 0 and changes nothing; q at the top level
    // ends the session.
    if (s->d_depth == 0)
        s->ending = 1;
    else if (s->depth > s->d_depth - 1)
        s->depth = s->d_depth - 1;
}

}  // extern "C"
