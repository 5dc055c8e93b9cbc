// SPDX-License-Identifier: MIT
/* Main-thread initialisation and the main event callback: driver payloads
 * go on to the driver, CTRL_DEINIT_DONE is counted, CTRL_EXIT and the
 * terminate event shut everything down. */
#include <stdlib.h>

#include "core/core.h"
#include "platform/cmd.h"
#include "platform/db_mgr.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "platform/notify.h"
#include "platform/relayfs.h"
#include "platform/svc.h"
#include "platform/wlanif.h"
#include "services/services.h"

static_assert(offsetof(md_event, event_id) == 16);
static_assert(offsetof(md_event, kind) == 20);
static_assert(offsetof(md_event, msg) == 32);
// md_message: 8, 12 and 24 on LP64; 4 bytes less where pointers are 4 bytes.
static_assert(offsetof(md_message, type) == sizeof(void *));
static_assert(offsetof(md_message, value) == sizeof(void *) + 4);
static_assert(offsetof(md_message, payload) == sizeof(void *) + 16);

#define WC_SHELL_PORT 7797

int32_t wc_main_init(uint8_t id)
{
    static const char fn[] = "wc_main_init";
    WC_LOG(id, 2, "%s : %d : initializing", fn, __LINE__);

    if (sec_init() != 0) {
        WC_LOG(id, 0, "%s : %d : security init init failed", fn, __LINE__);
        return -1;
    }
    md_init(id);
    if (wlanif_init() != 0) {
        WC_LOG(id, 0, "%s : %d : wlanif init failed", fn, __LINE__);
        return -1;
    }
    if (db_mgr_init() != 0) {
        WC_LOG(id, 0, "%s : %d : db mgr init failed", fn, __LINE__);
        return -1;
    }
    cshInit(WC_SHELL_PORT);
    md_do_listen_init_cb(id);
    md_listen_table_register(0, MD_EVENT_MESSAGE, 0, wc_main_md_events_cb);
    md_listen_table_register(0, MD_EVENT_SYSTEM, MD_SYSTEM_TERMINATE, wc_main_md_events_cb);
    return 0;
}

/* Once shutdown has begun no service thread is created any more, so every
 * thread that exists has been told CTRL_EXIT and the joins end. */
static void wc_main_shutdown(void)
{
    plat_notify_stopping();
    wc_services_shutdown_begin();
    wc_leaving_set(WC_SERVICE_BITS);
    md_send_ctrl_msg_to_all_service(CTRL_EXIT);
    evloopAbort(0);
}

static void wc_main_message_handler(md_message *m)
{
    uint32_t src = md_msg_get_src_service(m);

    if ((uint8_t)src > 5) {
        /* Out of range: a driver payload is left to the module. */
        if (m->payload && m->type != MD_MSG_DRIVER) {
            free(m->payload);
            m->payload = nullptr;
        }
        return;
    }

    if (m->type == MD_MSG_DRIVER) {
        if (m->payload)
            wlanif_send_service_nl_to_driver(src, m->value, m->payload);
        else
            WC_LOG(0, 0, "%s: Message buffer is NULL", "wc_main_message_handler");
        return;
    }

    if (m->type == MD_MSG_CONTROL) {
        if (m->value == CTRL_DEINIT_DONE)
            wc_main_service_deinit_handle(src);
        else if (m->value == CTRL_EXIT)
            wc_main_shutdown();
    }

    if (m->payload) {
        free(m->payload);
        m->payload = nullptr;
    }
}

void wc_main_md_events_cb(md_event *e)
{
    static const char fn[] = "wc_main_md_events_cb";
    if (!e) {
        WC_LOG(0, 0, "%s : Received NULL Ptr", fn);
        return;
    }
    if (e->kind == MD_EVENT_SYSTEM) {
        if (e->event_id == MD_SYSTEM_TERMINATE)
            wc_main_shutdown();
        return;
    }
    if (e->kind != MD_EVENT_MESSAGE)
        return;

    WC_LOG(0, 3, "%s: Received Msg module event ID %d", fn, (int)e->event_id);
    if (!e->msg) {
        WC_LOG(0, 0, "%s: No data in Msg Module event ID %d", fn, (int)e->event_id);
        return;
    }
    wc_main_message_handler(e->msg);
}

void wc_main_service_deinit_handle(uint32_t id)
{
    /* A bit position of 16 or more clears nothing. */
    uint16_t left = wc_init_done_clear(id);
    WC_LOG(0, 1, "Deinit completed for service %d", (int)(uint8_t)id);
    /* Bit 0 set while a cycle is pending comes from a handshake after a
     * reset made meanwhile (restart all): nothing of the cycle would ever
     * clear it, and the cycle's own reset makes a new handshake. */
    if (left != 0 && !(left == 1 && svc_cycle_pending()))
        return;

    WC_LOG(id, 1, "All services deinit completed");
    del_relayfs_frm_poll(0);
    db_mgr_deinit();
    wlanif_reset_handshake();
    if (wc_enable_get(&wcs.erp_enable) != 1)
        wc_init_done_set(SVC_ERP);
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
}
