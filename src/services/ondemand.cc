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
    const char *already;     /* null: refused without a line */
    const char *fail_line;
    const char *created;
    const char *destroyed;   /* null: no line */
};

const wc_ondemand *wc_ondemand_of(uint32_t id)
{
    static const wc_ondemand table[WC_MAX_SERVICES] = {
        {},
        {&wcs.pmlo_enable, wc_pmlo_service, "%s: PMLO service already enabled",
         "%s: Thread creation for PMLO service failed!", "PMLO service created!",
         "PMLO service destroyed!"},
        {&wcs.detsched_enable, wc_detsched_service, "%s: Det Sched service already enabled",
         "%s: Thread creation for Detsched service failed!", "Detsched service created!",
         "Detsched service destroyed!"},
        {},
        {&wcs.admctrl_enable, wc_admctrl_service, nullptr,
         "%s: Thread creation for Admctrl service failed!", "Admctrl service created!",
         "Admctrl service destroyed!"},
        {&wcs.energy_enable, wc_energy_service, nullptr,
         "%s: Thread creation for Energy service failed!", "Energy service created!", nullptr},
    };
    if (id >= WC_MAX_SERVICES || !table[id].enable)
        return nullptr;
    return &table[id];
}

/* Start and stop of one id are serialised, so a stop never closes the
 * plug-in that a concurrent start has just opened. */
pthread_mutex_t wc_ondemand_lock[WC_MAX_SERVICES] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
};

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int32_t service_start(uint32_t id)
{
    static const char fn[] = "service_start";
    const wc_ondemand *s = wc_ondemand_of(id);
    if (!s) {
        WC_LOG(0, 0, "%s: Invalid service ID: %d", fn, (int)id);
        return -1;
    }
    pthread_mutex_lock(&wc_ondemand_lock[id]);
    int32_t rc = -1;
    if (wc_enable_get(s->enable) != 0) {
        if (s->already)
            WC_LOG(0, 0, s->already, fn);
    } else {
        /* Marked enabled first: a start that fails from here on stays
         * enabled until a stop resets it. */
        wc_enable_set(s->enable, 1);
        if (wc_plugin_load_for(id)) {
            if (wc_create_service_thread(id, s->fn) != 0) {
                WC_LOG(0, 0, s->fail_line, fn);
            } else {
                WC_LOG(0, 1, s->created);
                md_send_ctrl_msg_to_service(SVC_MAIN, id, CTRL_START);
                rc = 0;
            }
        }
    }
    pthread_mutex_unlock(&wc_ondemand_lock[id]);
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
    if ((wc_created_get() & (1u << id)) && wc_tid_get(id) == gettid()) {
        WC_LOG(0, 0, "%s: service %d cannot stop itself", fn, (int)id);
        return -1;
    }
    pthread_mutex_lock(&wc_ondemand_lock[id]);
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
        WC_LOG(0, 1, s->destroyed);
    wc_enable_set(s->enable, 0);
    pthread_mutex_unlock(&wc_ondemand_lock[id]);
    return 0;
}

#pragma GCC diagnostic pop
