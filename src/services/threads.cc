// SPDX-License-Identifier: MIT
/* Service threads: the five thread functions, creation and join.
 *
 * Creation and joining of service threads are serialised: restart all (a
 * shell thread), on-demand start and stop (any library thread) and the
 * final joins of main can meet on the same service, and two joins of one
 * thread are undefined. A join claims its id under the lock and waits
 * without it, so a service that starts or stops another one from its own
 * exit handling while it is being joined does not deadlock; a second joiner
 * of the same id waits for the first to finish instead of joining again.
 */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/db_mgr.h"
#include "platform/dbg.h"
#include "platform/erp.h"
#include "platform/md.h"
#include "platform/mesh.h"
#include "platform/relayfs.h"
#include "platform/svc.h"
#include "platform/wlanif.h"
#include "services/services.h"

namespace {

pthread_mutex_t wc_sup_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wc_sup_cond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t wc_restart_mutex = PTHREAD_MUTEX_INITIALIZER;
bool wc_joining[WC_MAX_SERVICES];

/* What differs between the five threads. */
struct wc_service_desc {
    const char *fn;
    bool db;             /* db_mgr_service_init */
    bool mesh;           /* mesh_iface_init */
    const char *name;    /* in "<name> service init failed" and "... init done" */
    bool done_before_hook; /* the energy service logs before hooking */
};

const wc_service_desc wc_descs[WC_MAX_SERVICES] = {
    {},
    {"wc_pmlo_service", true, true, "pmlo", false},
    {"wc_detsched_service", true, false, "detsched", false},
    {"wc_erp_service", false, false, nullptr, false},
    {"wc_admctrl_service", true, false, "admctrl", false},
    {"wc_energy_service", false, false, "energy", true},
};

/* Calls the plug-in entry of `id` through its slot; a plug-in that is not
 * open or has no entry counts as a failed entry. */
int32_t wc_call_entry(uint32_t id)
{
    if (!wc_plugin_loaded(id))
        return -1;
    switch (id) {
    case SVC_PMLO: {
        auto f = __atomic_load_n(&pmlo_service_init, __ATOMIC_ACQUIRE);
        return f ? f(id) : -1;
    }
    case SVC_DETSCHED: {
        auto f = __atomic_load_n(&detsched_service_init, __ATOMIC_ACQUIRE);
        return f ? f() : -1;
    }
    case SVC_ADMCTRL: {
        auto f = __atomic_load_n(&admctrl_service_init, __ATOMIC_ACQUIRE);
        return f ? f(id) : -1;
    }
    case SVC_ENERGY: {
        auto f = __atomic_load_n(&energy_service_init, __ATOMIC_ACQUIRE);
        return f ? f(id) : -1;
    }
    case SVC_ERP: {
        auto f = __atomic_load_n(&erp_service_init, __ATOMIC_ACQUIRE);
        return f ? f(id) : -1;
    }
    }
    return -1;
}

/* The set-up steps in their order; false at the first failed step, which
 * has then been logged. */
bool wc_service_setup(uint8_t id, const wc_service_desc &d)
{
    if (wlanif_service_init(id) != 0) {
        wc_record_failure(id, id, "%s : %d : wlanif init failed", d.fn, __LINE__);
        return false;
    }
    if (d.db && db_mgr_service_init(id) != 0) {
        wc_record_failure(id, id, "%s : %d : db mgr init failed", d.fn, __LINE__);
        return false;
    }
    if (d.mesh && mesh_iface_init() != 0) {
        wc_record_failure(id, id, "%s : %d : mesh iface init failed", d.fn, __LINE__);
        return false;
    }
    /* A service whose endpoint cannot be hooked into its loop would never
     * hear a control message (no deinit, no exit: its join would wait for
     * ever), so that is a failed set-up too (the line says why). */
    if (id == SVC_ERP) {
        if (md_do_listen_init_cb(id) != 0) {
            wc_record_failure(id, id, "%s : %d : md listen init failed", d.fn, __LINE__);
            return false;
        }
        if (wc_enable_get(&wcs.erp_enable) == 1) {
            if (wc_call_entry(id) != 0) {
                wc_record_failure(id, id, "%s : %d : erp service init failed", d.fn, __LINE__);
                return false;
            }
        } else if (erp_main_init() != 0) {
            wc_record_failure(id, id, "%s : %d : erp lib init failed", d.fn, __LINE__);
            return false;
        }
        return true;
    }
    if (wc_call_entry(id) != 0) {
        wc_record_failure(id, id, "%s : %d : %s service init failed", d.fn, __LINE__, d.name);
        return false;
    }
    if (d.done_before_hook)
        WC_LOG(id, 2, "%s : %s service init done", d.fn, d.name);
    if (md_do_listen_init_cb(id) != 0) {
        wc_record_failure(id, id, "%s : %d : md listen init failed", d.fn, __LINE__);
        return false;
    }
    if (!d.done_before_hook)
        WC_LOG(id, 2, "%s : %s service init done", d.fn, d.name);
    return true;
}

void *wc_service_thread(void *arg)
{
    uint8_t id = *static_cast<const uint8_t *>(arg);
    if (id < 1 || id > 5)
        return nullptr;
    __atomic_store_n(&service_data.tid[id], gettid(), __ATOMIC_RELEASE);
    wc_record_thread_began(id);
    /* Whoever created it (a shell handler, a plug-in's thread calling
     * service_start) may block signals; a service thread takes the
     * daemon's signals like the main thread does. */
    wc_take_shutdown_signals();
    dbgInit1(id, reinterpret_cast<const dbg_options *>(&wc_dbg_init_options[id]));
    md_init(id);
    if (wc_service_setup(id, wc_descs[id])) {
        WC_LOG(id, 1, "Entering evloopRun");
        wc_run(id);
    }
    /* Every way out passes here. */
    __atomic_store_n(&service_data.exited[id], 1, __ATOMIC_RELEASE);
    /* A thread that ends unasked leaves the daemon degraded. */
    plat_notify_update();
    return nullptr;
}

struct wc_creation {
    uint32_t id;
    int32_t *enable;
    void *(*fn)(void *);
};

} // namespace

bool wc_shutting_down;

const char *const wc_service_title[WC_MAX_SERVICES] = {nullptr, "PMLO", "Detsched", "ERP",
                                                       "Admctrl", "Energy"};

void wc_log_service_created(uint32_t id, bool created, const char *fn)
{
    if (created) {
        WC_LOG(0, 1, "%s service created!", wc_service_title[id]);
    } else {
        wc_record_failure(0, id, "%s: Thread creation for %s service failed!", fn, wc_service_title[id]);
        plat_notify_update();  /* with the failure line kept */
    }
}

void *wc_pmlo_service(void *arg) { return wc_service_thread(arg); }
void *wc_detsched_service(void *arg) { return wc_service_thread(arg); }
void *wc_erp_service(void *arg) { return wc_service_thread(arg); }
void *wc_admctrl_service(void *arg) { return wc_service_thread(arg); }
void *wc_energy_service(void *arg) { return wc_service_thread(arg); }

int32_t wc_create_service_thread(uint32_t id, void *(*start_routine)(void *))
{
    static const char fn[] = "wc_create_service_thread";
    if (id < 1 || id > 5 || !start_routine) {
        WC_LOG(0, 0, "%s: invalid service id %u", fn, id);
        return -1;
    }
    pthread_mutex_lock(&wc_sup_lock);
    if (wc_shutting_down) {
        pthread_mutex_unlock(&wc_sup_lock);
        WC_LOG(0, 1, "%s: shutting down, service %u not created", fn, id);
        return -1;
    }
    /* A thread not yet joined would be lost if its handle were overwritten. */
    if ((wc_created_get() & (1u << id)) || wc_joining[id]) {
        pthread_mutex_unlock(&wc_sup_lock);
        WC_LOG(0, 0, "%s: service %u still has a thread", fn, id);
        return -1;
    }
    /* The status command reads it from a shell thread at any time. */
    __atomic_store_n(&service_data.arg_id[id], (uint8_t)id, __ATOMIC_RELEASE);
    int rc = pthread_create(&service_data.thread[id], nullptr, start_routine,
                            &service_data.arg_id[id]);
    if (rc == 0) {
        wc_created_set(id);
        wc_record_created(id);
    }
    /* Expected to run from now on, whether or not the creation succeeded;
     * not before the created bit is set, or the health would find it
     * without a thread. */
    wc_leaving_clear(id);
    pthread_mutex_unlock(&wc_sup_lock);
    /* The new thread may have reported its set-up before its created bit
     * was set. */
    plat_notify_update();
    if (rc != 0) {
        WC_LOG(0, 0, "%s: service %u: %s", fn, id, strerror(rc));
        return -1;
    }
    return 0;
}

void wc_join_service(uint32_t id)
{
    static const char fn[] = "wc_join_service";
    if (id > 5 || !(wc_created_get() & (1u << id)))
        return;

    pthread_mutex_lock(&wc_sup_lock);
    if (!(wc_created_get() & (1u << id))) {
        pthread_mutex_unlock(&wc_sup_lock);
        return;
    }
    pthread_t t = service_data.thread[id];
    if (pthread_equal(t, pthread_self())) {
        pthread_mutex_unlock(&wc_sup_lock);
        WC_LOG(0, 0, "%s: service %u cannot join its own thread", fn, id);
        return;
    }
    if (wc_joining[id]) {
        /* Someone else joins it: wait for that, do not join twice. */
        while (wc_joining[id])
            pthread_cond_wait(&wc_sup_cond, &wc_sup_lock);
        pthread_mutex_unlock(&wc_sup_lock);
        return;
    }
    wc_joining[id] = true;
    pthread_mutex_unlock(&wc_sup_lock);

    WC_LOG(0, 1, "%s: Joining service %d", fn, (int)id);
    pthread_join(t, nullptr);
    WC_LOG(0, 1, "%s: Joined service %d", fn, (int)id);

    pthread_mutex_lock(&wc_sup_lock);
    wc_created_clear(id);
    wc_record_joined(id);
    __atomic_store_n(&service_data.exited[id], 0, __ATOMIC_RELEASE);
    wc_joining[id] = false;
    pthread_cond_broadcast(&wc_sup_cond);
    pthread_mutex_unlock(&wc_sup_lock);
}

void wc_create_services(void)
{
    static const char fn[] = "wc_create_services";
    static const wc_creation order[] = {
        {SVC_PMLO, &wcs.pmlo_enable, wc_pmlo_service},
        {SVC_ADMCTRL, &wcs.admctrl_enable, wc_admctrl_service},
        {SVC_DETSCHED, &wcs.detsched_enable, wc_detsched_service},
        {SVC_ENERGY, &wcs.energy_enable, wc_energy_service},
    };
    for (const wc_creation &c : order) {
        if (wc_enable_get(c.enable) != 1)
            continue;
        wc_log_service_created(c.id, wc_create_service_thread(c.id, c.fn) == 0, fn);
    }
    /* Without its plug-in ERP has no library to report its set-up. Not
     * during a deinitialise cycle (a restart while it runs): the cycle would
     * wait for a bit that no CTRL_DEINIT asks the new thread to report; the
     * cycle's completion presets it and its CTRL_REINIT sets it. */
    if (wc_enable_get(&wcs.erp_enable) != 1 && !svc_cycle_pending())
        wc_init_done_set(SVC_ERP);
    wc_log_service_created(SVC_ERP, wc_create_service_thread(SVC_ERP, wc_erp_service) == 0, fn);
}

int wc_plugin_close_unless_running(uint32_t id)
{
    if (id >= WC_MAX_SERVICES)
        return 0;
    pthread_mutex_lock(&wc_sup_lock);
    bool runs = (wc_created_get() & (1u << id)) || wc_joining[id];
    if (!runs)
        wc_plugin_close(id);
    pthread_mutex_unlock(&wc_sup_lock);
    return runs;
}

void wc_services_shutdown_begin(void)
{
    pthread_mutex_lock(&wc_sup_lock);
    wc_shutting_down = true;
    pthread_mutex_unlock(&wc_sup_lock);
}

int wc_services_shutting_down(void)
{
    pthread_mutex_lock(&wc_sup_lock);
    int down = wc_shutting_down;
    pthread_mutex_unlock(&wc_sup_lock);
    return down;
}

void wc_services_restart(void (*between)(void *), void *arg)
{
    /* Asked to end: they count as leaving, not as failed. */
    wc_leaving_set(WC_SERVICE_BITS);
    md_send_ctrl_msg_to_all_service(CTRL_EXIT);
    for (uint32_t s = 1; s <= 5; s++)
        wc_join_service(s);
    del_relayfs_frm_poll(0);
    db_mgr_deinit();
    wlanif_reset_handshake();
    if (between)
        between(arg);
    wc_create_services();
}

void wc_restart_lock(void) { pthread_mutex_lock(&wc_restart_mutex); }
void wc_restart_unlock(void) { pthread_mutex_unlock(&wc_restart_mutex); }
