// SPDX-License-Identifier: MIT
// The operator's "log" menu: what the debug log does now (levels per
// module, sinks and their losses) and the levels changed at run time.
// Handlers run on a shell session's thread.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dbg_internal.h"
#include "platform/cmd.h"
#include "platform/dbg.h"

namespace {

// True when `args` holds nothing but blanks.
bool blank(const char *args) { return !args || args[strspn(args, " \t\r\n")] == '\0'; }

// Takes no arguments: anything but blanks gets the usage text and the usage status. Each part is
// read on its own, without a lock held across them, so lines logged meanwhile can make the counts
// differ slightly from one another.
void show(void *ctx, const char *args)
{
    if (!blank(args)) {
        cmdf(ctx, "usage: log show  (no arguments)\n");
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
        return;
    }
    cmdf(ctx, "levels:\n");
    for (unsigned slot = 0; slot < DBG_MAX_IDS; ++slot) {
        const char *name = dbg_slot_module(slot);
        // Atomic because other threads may set levels while this runs. A slot without a module
        // name is skipped, except the last one, which is listed as "(other ids)".
        const int level = __atomic_load_n(&dbg_level[slot], __ATOMIC_RELAXED);
        if (name)
            cmdf(ctx, "  %-14s id %u  %d\n", name, slot, level);
        else if (slot == DBG_MAX_IDS - 1)
            cmdf(ctx, "  %-14s id 6+ %d\n", "(other ids)", level);
    }
    char key[64], text[256], unmatched[256];
    int seen = 0;
    dbg_level_setting(key, sizeof key, text, sizeof text, &seen);
    dbg_levels_unmatched(unmatched, sizeof unmatched);
    // Until a first dbgInit1 has read the setting there is no key or text to show.
    if (seen)
        cmdf(ctx, "setting: %s=\"%s\"\n", key, text);
    if (unmatched[0])
        cmdf(ctx, "  names that match no module: %s (names match exactly)\n", unmatched);

    dbg_sink_state s;
    dbg_sink_state_get(&s);
    cmdf(ctx, "sinks:\n");
    if (s.detached)
        cmdf(ctx, "  stderr  off (detached)\n");
    else
        cmdf(ctx, "  stderr  on%s, %lu dropped\n", s.journal ? " (journal stream, limited)" : "",
             s.err_dropped);
    if (s.syslog_on) {
        int err = 0;
        // This call opens the socket if no line has done so yet. The last error outlives a later
        // successful connect, so it is printed only while the socket is not connected.
        const int up = dbg_syslog_state(&err);
        cmdf(ctx, "  syslog  on, %s %s%s%s, %lu dropped\n", dbg_syslog_path(),
             up ? "connected" : "not connected", !up && err ? ": " : "",
             !up && err ? strerror(err) : "", dbg_syslog_dropped());
    } else {
        cmdf(ctx, "  syslog  off (WCR_DBG_SYSLOG=1 turns it on in the foreground)\n");
    }
    if (s.file_open)
        cmdf(ctx, "  file    on (WCR_DBG_FILE=%s), %lu dropped\n", getenv("WCR_DBG_FILE"),
             s.file_dropped);
    else
        cmdf(ctx, "  file    off\n");
    const dbg_limit_config c = dbg_limit_get();
    // A burst of 0 in the setting is stored as interval 0, so this one test covers both ways of
    // switching the limit off.
    if (c.interval_ms)
        cmdf(ctx,
             "limit: %u lines per call site per %u ms (syslog, journal; lines of outside input: "
             "every sink), %lu suppressed\n",
             c.burst, c.interval_ms, dbg_limit_suppressed_total());
    else
        cmdf(ctx, "limit: off\n");
}

void usage(void *ctx)
{
    cmdf(
        ctx,
        "usage: log level [MODULE=]N  (N from %d to %d; module names as \"log show\" lists them)\n",
        DBG_LEVEL_MIN, DBG_LEVEL_MAX);
    cmdStatusSet(ctx, CMD_STATUS_USAGE);
}

// Splits "MODULE=N" at the first '=', or takes a bare "N" for every module. "WC=2" gives module
// "WC" and v 2; "WC=1=2" leaves "1=2" as the number and ends in the usage text.
void level(void *ctx, const char *args)
{
    const char *word = cmdWordFirst(args);
    // Skips the leading blanks and the first word; the rest must be blank. For "WC=2 x" the rest
    // is " x", which is refused.
    if (!word || !*word || !blank(args + strspn(args, " \t") + strlen(word))) {
        usage(ctx);  // none, or more than one
        return;
    }
    char buf[64];
    // A copy, since the '=' is overwritten to end the module name.
    snprintf(buf, sizeof buf, "%s", word);
    char *eq = strchr(buf, '=');
    // Stays null without an '=', which dbg_level_set takes as every slot.
    const char *module = nullptr;
    const char *num = buf;
    if (eq) {
        *eq = '\0';
        module = buf;
        num = eq + 1;
    }
    char *stop;
    long v = strtol(num, &stop, 10);
    // The test of *num is needed because strtol returns 0 for an empty string, so "WC=" would
    // otherwise set level 0. A number too large for long comes back as LONG_MAX or LONG_MIN and
    // fails the range test.
    if ((module && !*module) || !*num || *stop || v < DBG_LEVEL_MIN || v > DBG_LEVEL_MAX) {
        usage(ctx);
        return;
    }
    const int set = dbg_level_set(module, (int)v);
    // The level's range was checked above, so what is left to refuse here is an unknown module
    // name.
    if (set == -2) {
        cmdf(ctx, "log level: no module named \"%s\"; names match exactly, see \"log show\"\n",
             module);
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
        return;
    }
    cmdf(ctx, "level of %s set to %ld\n", module ? module : "every module", v);
    // A plain Dbgf, not DbgfLimited, because the operator asked for the change.
    Dbgf(nullptr, 0, 1, "dbg: level of %s set to %ld by the operator",
         module ? module : "every module", v);
}

const char *const show_help[] = {"show -- levels per module, sinks, dropped and suppressed lines",
                                 nullptr};
const char *const level_help[] = {
    "level [MODULE=]N -- set the log level of every module or of one",
    "Usage:",
    "\tN: every module, also threads started later",
    "\tMODULE=N: that module only (WC, PMLO, ...: see log show)",
    "\tlevels: 0 failures, 1 state changes, 2 progress, 3 per-event traces",
    nullptr};
const char *const log_help[] = {"log -- debug log levels and sinks", nullptr};

const menu_entry log_entries[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"show", show, nullptr, show_help},
    {"level", level, nullptr, level_help},          {nullptr, nullptr, nullptr, nullptr},
};

const menu_entry log_menu = {"log", cmdMenu, log_entries, log_help};

}  // namespace

namespace {
// Keeps repeated calls of dbg_menu_register from adding the menu twice.
pthread_once_t once = PTHREAD_ONCE_INIT;
void add() { cmdSubMenuAdd(0, &log_menu); }
}  // namespace

void dbg_menu_register(void) { pthread_once(&once, add); }
