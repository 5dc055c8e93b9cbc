// SPDX-License-Identifier: MIT
/* On-demand start and stop of single services, for the libraries and
 * plug-ins. The enable field doubles as the run-time state: a start sets
 * it to 1, a stop back to 0, and a start is refused while it is non-zero. */
#include <pthread.h>
#include <unistd.h>

#include "core/util.h"
#include "platform/md.h"
#include "services/services.h"

namespace {

struct wc_ondemand {
    int32_t *enable;
    void *(*fn)(void *);
    const char *already;     /* "<already> service already enabled"; null: no line */
    bool destroyed;          /* "<title> service destroyed!" after a stop */
};

const wc_ondemand *wc_ondemand_of(uint32_t id)
{
    static const wc_ondemand table[WC_MAX_SERVICES] = {
        {},
        {&wcs.pmlo_enable, wc_pmlo_service, "PMLO", true},
        {&wcs.detsched_enable, wc_detsched_service, "Det Sched", true},
        {},
        {&wcs.admctrl_enable, wc_admctrl_service, nullptr, true},
        {&wcs.energy_enable, wc_energy_service, nullptr, false},
    };
    if (id >= WC_MAX_SERVICES || !table[id].enable)
        return nullptr;
    return &table[id];
}

/* What an on-demand operation of each id is doing. No lock is held across
 * a join: a stop marks its id, joins without the lock, and whatever the
 * joined thread (its exit handling included) asks of the same id is
 * answered at once. */
enum wc_od_op { WC_OD_NONE, WC_OD_STARTING, WC_OD_STOPPING };

pthread_mutex_t wc_od_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wc_od_cond = PTHREAD_COND_INITIALIZER;
wc_od_op wc_od[WC_MAX_SERVICES];
/* wc_od_waits[x] = y: the thread of service x is stopping service y. */
uint32_t wc_od_waits[WC_MAX_SERVICES];

/* The service whose thread is the caller, or 0. */
uint32_t wc_caller_service(void)
{
    pid_t self = gettid();
    uint8_t created = wc_created_get();
    for (uint32_t id = 1; id < WC_MAX_SERVICES; id++)
        if ((created & (1u << id)) && wc_tid_get(id) == self)
            return id;
    return 0;
}

/* With wc_od_lock held: stopping `id` from the thread of service `caller`
 * would close a cycle of stops that wait for each other. */
bool wc_stop_cycle_locked(uint32_t caller, uint32_t id)
{
    for (uint32_t w = id, n = 0; w != 0 && n < WC_MAX_SERVICES; w = wc_od_waits[w], n++)
        if (w == caller)
            return true;
    return false;
}

} // namespace

int32_t service_start(uint32_t id)
{
    static const char fn[] = "service_start";
    const wc_ondemand *s = wc_ondemand_of(id);
    if (!s) {
        WC_LOG(0, 0, "%s: Invalid service ID: %d", fn, (int)id);
        return -1;
    }
    pthread_mutex_lock(&wc_od_lock);
    /* A service that is being stopped still counts as enabled. */
    if (wc_enable_get(s->enable) != 0 || wc_od[id] != WC_OD_NONE) {
        pthread_mutex_unlock(&wc_od_lock);
        if (s->already)
            WC_LOG(0, 0, "%s: %s service already enabled", fn, s->already);
        return -1;
    }
    /* Marked enabled first: a start that fails from here on stays enabled
     * until a stop resets it. */
    wc_enable_set(s->enable, 1);
    wc_od[id] = WC_OD_STARTING;
    pthread_mutex_unlock(&wc_od_lock);

    int32_t rc = -1;
    if (wc_plugin_load_for(id)) {
        bool created = wc_create_service_thread(id, s->fn) == 0;
        wc_log_service_created(id, created, fn);
        if (created) {
            md_send_ctrl_msg_to_service(SVC_MAIN, id, CTRL_START);
            rc = 0;
        }
    } else {
        /* Enabled without its plug-in: no longer leaving, but failed. */
        wc_leaving_clear(id);
        plat_notify_update();
    }
    pthread_mutex_lock(&wc_od_lock);
    wc_od[id] = WC_OD_NONE;
    pthread_cond_broadcast(&wc_od_cond);
    pthread_mutex_unlock(&wc_od_lock);
    return rc;
}

int32_t service_stop(uint32_t id)
{
    static const char fn[] = "service_stop";
    const wc_ondemand *s = wc_ondemand_of(id);
    if (!s) {
        WC_LOG(0, 0, "%s: Invalid service ID: %d", fn, (int)id);
        return -1;
    }
    /* Stopping one's own service would join the calling thread and unload
     * the code it runs on. */
    uint32_t caller = wc_caller_service();
    if (caller == id) {
        WC_LOG(0, 0, "%s: service %d cannot stop itself", fn, (int)id);
        return -1;
    }
    pthread_mutex_lock(&wc_od_lock);
    /* A start never waits for a thread, so waiting for it ends. */
    while (wc_od[id] == WC_OD_STARTING)
        pthread_cond_wait(&wc_od_cond, &wc_od_lock);
    if (wc_od[id] == WC_OD_STOPPING) {
        pthread_mutex_unlock(&wc_od_lock);
        WC_LOG(0, 0, "%s: service %d is being stopped already", fn, (int)id);
        return -1;
    }
    /* Two services that stop each other from their exit handling would
     * each wait for the other's thread. */
    if (caller != 0 && wc_stop_cycle_locked(caller, id)) {
        pthread_mutex_unlock(&wc_od_lock);
        WC_LOG(0, 0, "%s: service %d waits for service %d, not stopped from it", fn, (int)id,
               (int)caller);
        return -1;
    }
    wc_od[id] = WC_OD_STOPPING;
    if (caller != 0)
        wc_od_waits[caller] = id;
    pthread_mutex_unlock(&wc_od_lock);

    wc_leaving_set((uint8_t)(1u << id));
    md_send_ctrl_msg_to_service(SVC_MAIN, id, CTRL_EXIT);
    wc_join_service(id);
    /* Closed only once the thread is joined, so none of its code runs. */
    if (wc_enable_get(s->enable) == 1) {
        if (wc_created_get() & (1u << id))
            /* A restart created the service again meanwhile: its code runs. */
            WC_LOG(0, 0, "%s: service %d runs again, plug-in kept open", fn, (int)id);
        else
            wc_plugin_close(id);
    }
    if (s->destroyed)
        WC_LOG(0, 1, "%s service destroyed!", wc_service_title[id]);

    pthread_mutex_lock(&wc_od_lock);
    wc_enable_set(s->enable, 0);
    wc_od[id] = WC_OD_NONE;
    if (caller != 0)
        wc_od_waits[caller] = 0;
    pthread_cond_broadcast(&wc_od_cond);
    pthread_mutex_unlock(&wc_od_lock);
    return 0;
}
