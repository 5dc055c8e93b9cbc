// SPDX-License-Identifier: MIT
/* Reload: SIGHUP and the operator's "services reload" read the
 * configuration file again and apply its enable keys by the restart path:
 * every service joined, the enable fields updated (and plug-ins closed or
 * loaded) while no service thread runs, the services created again. A
 * netlink interface other than the one in use is not applied: the link was
 * made for it at start-up. A file that cannot be read, or holds a bad line,
 * changes nothing. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "platform/notify.h"
#include "services/services.h"

namespace {

/* In the order sec_init loads them. */
const uint32_t wc_plugin_order[] = {SVC_PMLO, SVC_DETSCHED, SVC_ADMCTRL, SVC_ENERGY, SVC_ERP};

/* While no service thread runs. A plug-in that does not load leaves its
 * service enabled without an entry: its thread fails its set-up and the
 * daemon is degraded, as after a failed on-demand start. */
void wc_apply_enables(void *arg)
{
    const wc_config *want = static_cast<const wc_config *>(arg);
    for (uint32_t id : wc_plugin_order) {
        int32_t *field = wc_enable_field(id);
        int32_t was = wc_enable_get(field), now = want->enable[id];
        if (was == 1 && now != 1)
            wc_plugin_close(id);
        wc_enable_set(field, now);
        if (was != 1 && now == 1 && !wc_plugin_loaded(id))
            wc_plugin_load_for(id);
    }
}

int wc_reload_locked(char *summary, size_t len)
{
    static const char fn[] = "wc_reload";
    const char *path = wcs.conf_file;
    if (wc_services_shutting_down()) {
        snprintf(summary, len, "not reloaded: the daemon is shutting down");
        WC_LOG(0, 1, "%s: the daemon is shutting down; not reloaded", fn);
        return -1;
    }
    if (!path) {
        snprintf(summary, len, "not reloaded: no readable configuration file was given (-C)");
        WC_LOG(0, 0, "%s: no readable configuration file was given (-C); nothing to re-read", fn);
        return -1;
    }
    wc_config want;
    if (wc_config_reread(path, &want) != 0) {
        snprintf(summary, len,
                 "not reloaded: %s is unreadable or malformed (the log says where); the running "
                 "configuration stays",
                 path);
        WC_LOG(0, 0, "%s: %s is unreadable or malformed; the running configuration stays", fn,
               path);
        return -1;
    }
    char running[WC_NL_IFNAME_LEN + 1];
    memcpy(running, wcs.nl_ifname, WC_NL_IFNAME_LEN);
    running[WC_NL_IFNAME_LEN] = '\0';
    if (strcmp(want.nl_ifname, running) != 0)
        WC_LOG(0, 0,
               "%s: %s names NetlinkInterface \"%s\", the daemon runs with \"%s\": a restart of "
               "the daemon is needed to apply it",
               fn, path, want.nl_ifname, running);
    /* Without an interface in use no enable key is read, as at start-up. */
    if (running[0] == '\0')
        memset(want.enable, 0, sizeof want.enable);

    char changes[160] = "";
    size_t at = 0;
    for (uint32_t id = 1; id < WC_MAX_SERVICES; id++) {
        int32_t was = wc_enable_get(wc_enable_field(id));
        if (was == want.enable[id] || at >= sizeof changes)
            continue;
        int n = snprintf(changes + at, sizeof changes - at, "%s%s %d -> %d", at ? ", " : "",
                         wc_dbg_init_options[id].module, (int)was, (int)want.enable[id]);
        at = n > 0 ? at + (size_t)n : at;
    }
    if (changes[0] == '\0') {
        snprintf(summary, len, "reloaded %s: no enable key changed, the services run on", path);
        WC_LOG(0, 1, "%s: %s read; no enable key changed, the services run on", fn, path);
        return 0;
    }
    WC_LOG(0, 1, "%s: %s read; enable keys changed (%s): restarting all services", fn, path,
           changes);
    plat_notify_status("reloading the configuration: restarting all services");
    wc_services_restart(wc_apply_enables, &want);
    snprintf(summary, len, "reloaded %s: %s; all services restarted", path, changes);
    return 0;
}

pthread_mutex_t wc_reload_mu = PTHREAD_MUTEX_INITIALIZER;
bool wc_reload_running; /* a reload thread exists */
bool wc_reload_again;   /* asked again while it ran */

void *wc_reload_thread(void *)
{
    for (;;) {
        char summary[256];
        wc_reload(summary, sizeof summary);
        pthread_mutex_lock(&wc_reload_mu);
        if (!wc_reload_again) {
            wc_reload_running = false;
            pthread_mutex_unlock(&wc_reload_mu);
            return nullptr;
        }
        wc_reload_again = false;
        pthread_mutex_unlock(&wc_reload_mu);
    }
}

} // namespace

int wc_reload(char *summary, size_t len)
{
    /* Serialised with restart all: both join and create every service. */
    wc_restart_lock();
    int rc = wc_reload_locked(summary, len);
    wc_restart_unlock();
    return rc;
}

void wc_reload_request(void)
{
    pthread_mutex_lock(&wc_reload_mu);
    if (wc_reload_running) {
        wc_reload_again = true;
        pthread_mutex_unlock(&wc_reload_mu);
        return;
    }
    wc_reload_running = true;
    pthread_mutex_unlock(&wc_reload_mu);
    /* Not on the signal thread: a reload waits for every service to end,
     * and a SIGTERM meanwhile must still be taken. */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, wc_reload_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        WC_LOG(0, 0, "%s: cannot start the reload: %s", "wc_reload_request", strerror(rc));
        pthread_mutex_lock(&wc_reload_mu);
        wc_reload_running = false;
        pthread_mutex_unlock(&wc_reload_mu);
    }
}
