// SPDX-License-Identifier: MIT
// Fuzz target of the command shell's input side: line assembly (telnet,
// control bytes, length bound) and the handling of each line in a session
// (menus, machine requests, HTTP detection) over a socket pair.
//
// Checks: a line never exceeds the bound nor holds a line end, NUL or a
// dropped control byte; feeding the input in one piece or byte by byte
// gives the same lines; no session state goes out of its bounds.
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cmd.h"
#include "platform/dbg.h"
#include "runtime/dbg_limited.h"
#include "runtime/gen.h"
#include "shell/shell_line.h"
#include "shell/shell_session.h"

// The runtime library's side, reduced to what the shell calls.
extern "C" {
volatile int dbg_level[DBG_MAX_IDS] = {-1, -1, -1, -1, -1, -1, -1};
dbg_module *dbgModuleFind(int, const char *)
{
    static dbg_module m = {"shell", 1, 0};
    return &m;
}
void(Dbgf)(dbg_module *, int, int, const char *, ...) {}
void dbg_limited(dbg_module *, int, int, const char *, ...) {}
int gen_thread_id(void) { return -1; }
uint64_t gen_thread_token(void) { return 0; }
int gen_on_thread_exit(gen_exit_fn) { return 0; }
}

namespace {

void echo(void *ctx, const char *args) { cmdf(ctx, "[%s]\n", args); }
void word(void *ctx, const char *args)
{
    const char *w = cmdWordFirst(args);
    cmdf(ctx, "%s\n", w ? w : "(null)");
}
const char *const help1[] = {"x -- a command", "Usage:", "\tmore", nullptr};
const menu_entry level3[] = {{"w", word, nullptr, help1}, {nullptr, nullptr, nullptr, nullptr}};
const menu_entry level2[] = {{"c", cmdMenu, level3, help1}, {"e", echo, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr}};
const menu_entry level1[] = {{"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
                             {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
                             {"q", cmdQuit, nullptr, cmdQuitHelp},
                             {"b", cmdMenu, level2, help1},
                             {"e", echo, nullptr, help1},
                             {"w", word, nullptr, help1},
                             {nullptr, nullptr, nullptr, nullptr}};
const menu_entry top = {"a", cmdMenu, level1, help1};
const menu_entry plain = {"p", echo, nullptr, help1};

std::vector<std::string> lines_of(const uint8_t *data, size_t size, size_t step)
{
    sh_line l;
    sh_line_init(&l);
    std::vector<std::string> out;
    size_t off = 0;
    while (off < size) {
        size_t n = size - off < step ? size - off : step;
        size_t used = 0;
        while (used < n) {
            int ev;
            used += sh_line_feed(&l, data + off + used, n - used, &ev);
            if (ev == SH_LINE_READY)
                out.push_back(std::string(l.buf, l.len));
            else if (ev == SH_LINE_TOO_LONG)
                out.push_back("<too long>");
        }
        off += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready = [] {
        cmdSubMenuAdd(0, &top);
        cmdSubMenuAdd(0, &plain);
        return 1;
    }();
    (void)ready;

    std::vector<std::string> whole = lines_of(data, size, size ? size : 1);
    if (whole != lines_of(data, size, 1))
        abort();
    for (const std::string &line : whole) {
        if (line == "<too long>")
            continue;
        if (line.size() > SH_LINE_MAX)
            abort();
        for (unsigned char c : line)
            if (c == '\n' || c == '\r' || c == 0 || c == 0x7f ||
                (c < 0x20 && c != '\t' && c != 0x01))
                abort();
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);   // a full buffer breaks the session, never blocks
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    static sh_session s;
    sh_session_init(&s, sv[0], 1, -1);
    char drain[65536];
    for (const std::string &line : whole) {
        if (s.ending || s.broken)
            break;
        if (line != "<too long>")
            sh_session_line(&s, line.c_str());
        if (s.depth < 0 || s.depth > SH_DEPTH_MAX || s.out_len > sizeof s.out)
            abort();
        while (read(sv[1], drain, sizeof drain) > 0) {
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
