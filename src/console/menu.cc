// SPDX-License-Identifier: MIT
/* The "services" menu of the command shell: status, reinit all, restart
 * all. Handlers run on a shell thread, never on a service thread. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "console/menu.h"
#include "core/core.h"
#include "platform/cmd.h"
#include "platform/json.h"
#include "platform/md.h"
#include "platform/notify.h"
#include "services/services.h"
#include "wlcoord/version.h"


namespace {

const char *const wc_status_help[] = {"status -- print service status", nullptr};
const char *const wc_reinit_help[] = {"reinit -- reinit all services", "Usage:",
                                      "\tall: reinit all services", nullptr};
const char *const wc_restart_help[] = {"restart -- restart all services", "Usage:",
                                       "\tall: restart all the services", nullptr};
const char *const wc_start_help[] = {
    "start <svc> -- load and start <svc> service",
    "Usage:",
    "\tpmlo: load and start P-MLO service",
    "\tdetsched: load and start Deterministic Scheduler service",
    "\tadmctrl: load and start Admission control service",
    "\tenergy: load and start Energy service",
    nullptr,
};
const char *const wc_stop_help[] = {
    "stop <svc> -- stop and unload <svc> service",
    "Usage:",
    "\tpmlo: stop and unload P-MLO service",
    "\tdetsched: stop and unload Deterministic Scheduler service",
    "\tadmctrl: stop and unload Admission control service",
    "\tenergy: stop and unload Energy service",
    nullptr,
};
const char *const wc_show_help[] = {
    "show -- services in detail: enabled, thread, uptime, creations, last failure", nullptr};
const char *const wc_reload_help[] = {
    "reload -- re-read the configuration file and apply its enable keys",
    "\tall services are restarted when an enable key changed;",
    "\ta changed NetlinkInterface takes a restart of the daemon", nullptr};
const char *const wc_version_help[] = {"version -- version and process id of the daemon", nullptr};
const char *const wc_services_help[] = {"services -- Running survice details", nullptr};

const menu_entry wc_service_entries[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp},
    {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},
    {"status", wc_service_status_handler, nullptr, wc_status_help},
    {"reinit", wc_service_reinit_handler, nullptr, wc_reinit_help},
    {"restart", wc_service_restart_handler, nullptr, wc_restart_help},
    {"start", wc_service_start_handler, nullptr, wc_start_help},
    {"stop", wc_service_stop_handler, nullptr, wc_stop_help},
    {"show", wc_service_show_handler, nullptr, wc_show_help},
    {"reload", wc_service_reload_handler, nullptr, wc_reload_help},
    {nullptr, nullptr, nullptr, nullptr},
};

// The top-level entry for the group: its third field carries the table above, and cmdMenu takes
// the place of a handler of its own.
const menu_entry wc_service_menu = {"services", cmdMenu, wc_service_entries, wc_services_help};
const menu_entry wc_version_entry = {"version", wc_version_handler, nullptr, wc_version_help};

// Milliseconds on the monotonic clock, which a change of wall-clock time does not move. Seconds
// are widened to 64 bits before multiplying, so a narrow time_t cannot overflow. For example, 12 s
// and 345678901 ns give 12345.
uint64_t wc_mono_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

/* What "services show" reports of one service, read once. */
struct wc_show_row {
    unsigned id;
    const char *name;
    bool enabled, created, initialised, exited;
    pid_t tid;
    // Keeps "no start time to report" apart from a real uptime of 0 seconds; the uptime is printed
    // only when this is true.
    bool has_uptime;
    uint64_t uptime_s;
    wc_service_record rec;
};

wc_show_row wc_show_row_of(unsigned id, uint16_t init, uint8_t created, uint64_t now)
{
    wc_show_row r{};
    r.id = id;
    r.name = wc_dbg_init_options[id].module;
    /* ERP runs its built-in library when its plug-in is not enabled. */
    r.enabled = wc_enable_get(wc_enable_field(id)) == 1;
    r.created = created & (1u << id);
    r.initialised = init & (1u << id);
    r.exited = wc_exited_get(id) != 0;
    r.tid = wc_tid_get(id);
    wc_record_get(id, &r.rec);
    r.has_uptime = r.created && r.rec.started_ms != 0;
    r.uptime_s = r.has_uptime && now > r.rec.started_ms ? (now - r.rec.started_ms) / 1000u : 0;
    return r;
}

// Returns string literals, so several results can be used in a single cmdf call without
// overwriting each other.
const char *yn(bool b) { return b ? "y" : "n"; }

/* A word counts as given only when it has at least one character. */
const char *wc_first_word(const char *args)
{
    const char *w = cmdWordFirst(args);
    // The pointer is tested before it is read, and both a null and an empty word become nullptr,
    // leaving the handlers a single case to check.
    return (w && *w) ? w : nullptr;
}

} // namespace

// Looks up a service id by module name. Returns 1 and writes the id on a match; returns 0 and
// leaves *id_out untouched otherwise, so callers read it only after a 1. The text must not be
// null.
int wc_service_get_id_from_name(const char *text, uint8_t *id_out)
{
    for (uint8_t id = 1; id <= 5; id++) {
        const char *name = wc_dbg_init_options[id].module;
        // Only the length of the module name is compared, so text that continues after the name
        // still matches. Ids are tried in ascending order and the first match wins.
        if (strncmp(text, name, strlen(name)) == 0) {
            *id_out = id;
            return 1;
        }
    }
    return 0;
}

void wc_service_status_handler(void *ctx, const char *)
{
    const int w = 10;
    // Both masks are read once so that all rows describe the same moment; thread ids and exit
    // flags are read row by row and may be newer. Bit 0 of the init mask is the handshake, bits 1
    // to 5 are the services.
    uint16_t init = wc_init_done_get();
    uint8_t created = wc_created_get();
    cmdf(ctx, "WC ThreadID: %-*u Init handshake comp: %-*s\n", w, (unsigned)wc_tid_get(0), w,
         yn(init & 1u));
    cmdf(ctx, "%-*s%-*s%-*s%-*s%-*s%-*s\n", w, "NAME", w, "ID", w, "ThreadID", w, "Created", w,
         "INIT_COMP", w, "JOINABLE");
    // Every column takes two arguments, the width and then the value, and must stay in step with
    // the heading above. The argument id is loaded atomically because the service data is shared
    // between threads.
    for (unsigned id = 1; id <= 5; id++)
        cmdf(ctx, "%-*s%-*u%-*u%-*s%-*s%-*s\n", w, wc_dbg_init_options[id].module, w,
             (unsigned)__atomic_load_n(&service_data.arg_id[id], __ATOMIC_ACQUIRE), w,
             (unsigned)wc_tid_get(id), w, yn(created & (1u << id)), w, yn(init & (1u << id)), w,
             yn(wc_exited_get(id) != 0));
}

void wc_service_reinit_handler(void *ctx, const char *args)
{
    const char *word = wc_first_word(args);
    uint8_t id;
    if (!word) {
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
        return;
    }
    // Only three characters are compared, so anything that follows "all" is ignored.
    if (strncmp(word, "all", 3) == 0) {
        cmdf(ctx, "Prepare re-init all services \n");
        plat_notify_status("re-initialising all services (operator request)");
        // The init state is cleared before the messages go out, since the services run on their
        // own threads and may act on CTRL_DEINIT before this handler continues. Only the deinit
        // half is started here; no CTRL_REINIT is sent from this function.
        wc_init_done_clear(0);
        md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    } else if (wc_service_get_id_from_name(word, &id)) {
        // A known service name gets an explanation and the failed status, whereas an unknown word
        // gets the usage status below.
        cmdf(ctx, "Unable to reinit single service: %d, please use all \n", id);
        cmdStatusSet(ctx, CMD_STATUS_FAILED);
    } else {
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
    }
}

void wc_service_restart_handler(void *ctx, const char *args)
{
    const char *word = wc_first_word(args);
    uint8_t id;
    if (!word) {
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
        return;
    }
    if (strncmp(word, "all", 3) == 0) {
        /* A second restart waits for the first to finish. */
        wc_restart_lock();
        cmdf(ctx, "Prepare restart all services \n");
        plat_notify_status("restarting all services (operator request)");
        wc_services_restart(nullptr, nullptr);
        wc_restart_unlock();
    } else if (wc_service_get_id_from_name(word, &id)) {
        cmdf(ctx, "Unable to stop single service: %d, please all \n", id);
        cmdStatusSet(ctx, CMD_STATUS_FAILED);
    } else {
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
    }
}

void wc_service_reload_handler(void *ctx, const char *)
{
    char summary[256];
    int rc = wc_reload(summary, sizeof summary);
    cmdf(ctx, "%s\n", summary);
    if (rc != 0)
        cmdStatusSet(ctx, CMD_STATUS_FAILED);
}

// Changes no service and ignores its argument: it logs at level 0 and reports failure to the
// shell.
void wc_service_start_handler(void *ctx, const char *)
{
    WC_LOG(0, 0, "%s: Dynamic start/stop not supported currently!", "wc_service_start_handler");
    cmdStatusSet(ctx, CMD_STATUS_FAILED);
}

void wc_service_stop_handler(void *ctx, const char *)
{
    WC_LOG(0, 0, "%s: Dynamic start/stop not supported currently!", "wc_service_stop_handler");
    cmdStatusSet(ctx, CMD_STATUS_FAILED);
}

void wc_service_show_handler(void *ctx, const char *)
{
    uint16_t init = wc_init_done_get();
    uint8_t created = wc_created_get();
    uint64_t now = wc_mono_ms();
    char ifname[WC_NL_IFNAME_LEN + 1];
    memcpy(ifname, wcs.nl_ifname, WC_NL_IFNAME_LEN);
    ifname[WC_NL_IFNAME_LEN] = '\0';
    bool handshake = init & 1u;
    wc_health health;
    wc_health_get(&health);

    if (cmdJsonWanted(ctx)) {
        json_writer j;
        jsonInitCmd(&j, ctx);
        jsonObjectBegin(&j, nullptr);
        jsonInt(&j, "pid", getpid());
        jsonString(&j, "version", WLCOORD_VERSION);
        jsonString(&j, "health", wc_health_name(health.state));
        jsonUint(&j, "init_done", init);
        jsonInt(&j, "main_thread_id", wc_tid_get(0));
        jsonBool(&j, "main_responding", !(health.stuck & 1u));
        jsonObjectBegin(&j, "driver");
        jsonString(&j, "interface", ifname);
        jsonBool(&j, "handshake", handshake);
        jsonObjectEnd(&j);
        jsonArrayBegin(&j, "services");
        for (unsigned id = 1; id <= 5; id++) {
            wc_show_row r = wc_show_row_of(id, init, created, now);
            jsonObjectBegin(&j, nullptr);
            jsonUint(&j, "id", r.id);
            jsonString(&j, "name", r.name);
            jsonBool(&j, "enabled", r.enabled);
            jsonBool(&j, "created", r.created);
            jsonBool(&j, "initialised", r.initialised);
            jsonBool(&j, "exited", r.exited);
            jsonInt(&j, "thread_id", r.tid);
            if (r.created && !r.exited)
                jsonBool(&j, "responding", !(health.stuck & (1u << id)));
            else
                jsonNull(&j, "responding");
            if (r.has_uptime)
                jsonUint(&j, "uptime_s", r.uptime_s);
            else
                jsonNull(&j, "uptime_s");
            jsonUint(&j, "creations", r.rec.creations);
            jsonString(&j, "last_failure", r.rec.last_failure[0] ? r.rec.last_failure : nullptr);
            jsonObjectEnd(&j);
        }
        jsonArrayEnd(&j);
        jsonObjectEnd(&j);
        jsonEnd(&j);
        return;
    }
    cmdf(ctx, "wlcoord %s, pid %d; driver %s: handshake %s; init_done 0x%04x\n", WLCOORD_VERSION,
         (int)getpid(), ifname[0] ? ifname : "(none)", handshake ? "done" : "not done",
         (unsigned)init);
    cmdf(ctx, "%-12s%-4s%-8s%-8s%-6s%-8s%-10s%-10s%-10s%s\n", "NAME", "ID", "ENABLED", "CREATED",
         "INIT", "EXITED", "ThreadID", "UPTIME_S", "CREATIONS", "LAST FAILURE");
    for (unsigned id = 1; id <= 5; id++) {
        wc_show_row r = wc_show_row_of(id, init, created, now);
        char up[24] = "-";
        if (r.has_uptime)
            snprintf(up, sizeof up, "%llu", (unsigned long long)r.uptime_s);
        cmdf(ctx, "%-12s%-4u%-8s%-8s%-6s%-8s%-10d%-10s%-10u%s\n", r.name, r.id, yn(r.enabled),
             yn(r.created), yn(r.initialised), yn(r.exited), (int)r.tid, up, r.rec.creations,
             r.rec.last_failure[0] ? r.rec.last_failure : "-");
    }
    char text[PLAT_NOTIFY_STATUS_MAX];
    wc_health_text(text, sizeof text);
    cmdf(ctx, "health: %s (%s)\n", wc_health_name(health.state), text);
}

// Uses only the version constant and the process id, so the answer does not depend on the state of
// any service.
void wc_version_handler(void *ctx, const char *)
{
    if (cmdJsonWanted(ctx)) {
        json_writer j;
        jsonInitCmd(&j, ctx);
        jsonObjectBegin(&j, nullptr);
        jsonString(&j, "name", "wlcoord");
        jsonString(&j, "version", WLCOORD_VERSION);
        jsonInt(&j, "pid", getpid());
        jsonObjectEnd(&j);
        jsonEnd(&j);
        return;
    }
    cmdf(ctx, "wlcoord %s (pid %d)\n", WLCOORD_VERSION, (int)getpid());
}

// The result reflects the services menu alone; failing to add the version command is logged but
// does not change what the caller gets.
int wc_service_menu_init(void)
{
    int rc = cmdSubMenuAdd(0, &wc_service_menu);
    if (cmdSubMenuAdd(0, &wc_version_entry) != 0)
        WC_LOG(0, 0, "%s: the version command could not be added", "wc_service_menu_init");
    return rc;
}
