/* The "services" menu of the command shell: status, reinit all, restart
 * all. Handlers run on a shell thread, never on a service thread. */
#include <string.h>

#include "console/menu.h"
#include "core/core.h"
#include "platform/cmd.h"
#include "platform/db_mgr.h"
#include "platform/md.h"
#include "platform/notify.h"
#include "platform/relayfs.h"
#include "platform/wlanif.h"
#include "services/services.h"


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
    {nullptr, nullptr, nullptr, nullptr},
};

const menu_entry wc_service_menu = {"services", cmdMenu, wc_service_entries, wc_services_help};

const char *yn(bool b) { return b ? "y" : "n"; }

/* A word counts as given only when it has at least one character. */
const char *wc_first_word(const char *args)
{
    const char *w = cmdWordFirst(args);
    return (w && *w) ? w : nullptr;
}

} // namespace

int wc_service_get_id_from_name(const char *text, uint8_t *id_out)
{
    for (uint8_t id = 1; id <= 5; id++) {
        const char *name = wc_dbg_init_options[id].module;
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
    uint16_t init = wc_init_done_get();
    uint8_t created = wc_created_get();
    cmdf(ctx, "WC ThreadID: %-*u Init handshake comp: %-*s\n", w, (unsigned)wc_tid_get(0), w,
         yn(init & 1u));
    cmdf(ctx, "%-*s%-*s%-*s%-*s%-*s%-*s\n", w, "NAME", w, "ID", w, "ThreadID", w, "Created", w,
         "INIT_COMP", w, "JOINABLE");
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
    if (strncmp(word, "all", 3) == 0) {
        cmdf(ctx, "Prepare re-init all services \n");
        plat_notify_status("re-initialising all services (operator request)");
        wc_init_done_clear(0);
        md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    } else if (wc_service_get_id_from_name(word, &id)) {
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
        md_send_ctrl_msg_to_all_service(CTRL_EXIT);
        for (uint32_t s = 1; s <= 5; s++)
            wc_join_service(s);
        del_relayfs_frm_poll(0);
        db_mgr_deinit();
        wlanif_reset_handshake();
        wc_create_services();
        wc_restart_unlock();
    } else if (wc_service_get_id_from_name(word, &id)) {
        cmdf(ctx, "Unable to stop single service: %d, please all \n", id);
        cmdStatusSet(ctx, CMD_STATUS_FAILED);
    } else {
        cmdStatusSet(ctx, CMD_STATUS_USAGE);
    }
}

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

int wc_service_menu_init(void)
{
    return cmdSubMenuAdd(0, &wc_service_menu);
}
