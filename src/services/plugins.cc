// SPDX-License-Identifier: MIT
/* Plug-in loading: the five loaders, sec_init and sec_deinit. */
#include <dlfcn.h>

#include "core/util.h"
#include "platform/crash.h"
#include "services/services.h"

int32_t (*pmlo_service_init)(uint32_t id);
int32_t (*detsched_service_init)(void);
int32_t (*admctrl_service_init)(uint32_t id);
int32_t (*energy_service_init)(uint32_t id);
int32_t (*erp_service_init)(uint32_t id);

void *dl_pmlo;
void *dl_detsched;
void *dl_admctrl;
void *dl_energysvc;
void *dl_erpservice;

#define WC_PLUGIN(file) WLCOORD_PLUGIN_DIR file

namespace {

struct wc_plugin {
    uint32_t id;
    const char *loader;
    const char *symbol;
    const char *null_tail; /* "<loader> : Path received NULL<null_tail>" */
    const char *title;     /* "Failed to load <title> dynamic lib : <why>" */
    const char *lib;       /* "<loader> : <lib>_lib loaded dynamically" */
    void **slot;
    void **handle;
    int32_t *enable;
    const char *path;
};

/* In the order sec_init loads them. */
const wc_plugin wc_plugins[] = {
    {SVC_PMLO, "wc_load_pmlo_lib", "pmlo_service_init", "", "PMLO", "pmlo",
     reinterpret_cast<void **>(&pmlo_service_init), &dl_pmlo, &wcs.pmlo_enable,
     WC_PLUGIN("libpmlo.so")},
    {SVC_DETSCHED, "wc_load_detsched_lib", "detsched_service_init", "", "Detsched", "detsched",
     reinterpret_cast<void **>(&detsched_service_init), &dl_detsched, &wcs.detsched_enable,
     WC_PLUGIN("libdetsched.so")},
    {SVC_ADMCTRL, "wc_load_admctrl_lib", "admctrl_service_init", "", "Admission Control",
     "admctrl", reinterpret_cast<void **>(&admctrl_service_init), &dl_admctrl,
     &wcs.admctrl_enable, WC_PLUGIN("libadmctrl.so")},
    {SVC_ENERGY, "wc_load_energysvc_lib", "energy_service_init", "", "ENERGYSVC", "energy",
     reinterpret_cast<void **>(&energy_service_init), &dl_energysvc, &wcs.energy_enable,
     WC_PLUGIN("libenergysvc.so")},
    {SVC_ERP, "wc_load_erpservice_lib", "erp_service_init", " for ERP service lib",
     "ERP service", "erpservice", reinterpret_cast<void **>(&erp_service_init), &dl_erpservice,
     &wcs.erp_enable, WC_PLUGIN("liberpservice.so")},
};

/* Which plug-ins are open, by service id. */
int wc_loaded[WC_MAX_SERVICES];

const wc_plugin *wc_plugin_of(uint32_t id)
{
    for (const wc_plugin &p : wc_plugins)
        if (p.id == id)
            return &p;
    return nullptr;
}

void *wc_load(const wc_plugin &p, const char *path)
{
    if (!path) {
        WC_LOG(0, 0, "%s : Path received NULL%s", p.loader, p.null_tail);
        return nullptr;
    }
    void *h = dlopen(path, RTLD_LAZY);
    if (!h) {
        const char *err = dlerror();
        WC_LOG(0, 0, "Failed to load %s dynamic lib : %s", p.title, err ? err : "unknown error");
        return nullptr;
    }
    /* A crash report names the object the fault is in: from now on the
     * plug-in and what it brought along too. */
    plat_crash_objects_changed();
    /* A plug-in of a later SDK may count on what this daemon lacks; and
     * lazy binding would find a missing function only at its first call,
     * and end the process there. Either is refused now, as a failed open. */
    char why[512];
    if (wc_plugin_sdk_check(h, path, why, sizeof why) != 0 ||
        wc_plugin_bind_check(h, path, why, sizeof why) != 0) {
        WC_LOG(0, 0, "Failed to load %s dynamic lib : %s", p.title, why);
        dlclose(h);
        plat_crash_objects_changed();
        return nullptr;
    }
    WC_LOG(0, 1, "%s : %s_lib loaded dynamically", p.loader, p.lib);
    /* A plug-in without its entry loads, with a null slot; the thread then
     * declines to call it. */
    __atomic_store_n(p.slot, dlsym(h, p.symbol), __ATOMIC_RELEASE);
    __atomic_store_n(&wc_loaded[p.id], 1, __ATOMIC_RELEASE);
    return h;
}

} // namespace

void *wc_load_pmlo_lib(const char *path) { return wc_load(wc_plugins[0], path); }
void *wc_load_detsched_lib(const char *path) { return wc_load(wc_plugins[1], path); }
void *wc_load_admctrl_lib(const char *path) { return wc_load(wc_plugins[2], path); }
void *wc_load_energysvc_lib(const char *path) { return wc_load(wc_plugins[3], path); }
void *wc_load_erpservice_lib(const char *path) { return wc_load(wc_plugins[4], path); }

int wc_plugin_loaded(uint32_t id)
{
    return id < WC_MAX_SERVICES && __atomic_load_n(&wc_loaded[id], __ATOMIC_ACQUIRE);
}

void wc_plugin_close(uint32_t id)
{
    const wc_plugin *p = wc_plugin_of(id);
    if (!p)
        return;
    void *h = __atomic_load_n(p->handle, __ATOMIC_ACQUIRE);
    /* Exchange so that two closers never close one handle twice. */
    if (h && __atomic_exchange_n(&wc_loaded[id], 0, __ATOMIC_ACQ_REL)) {
        dlclose(h);
        plat_crash_objects_changed();
    }
}

int32_t sec_init(void)
{
    for (const wc_plugin &p : wc_plugins) {
        if (wc_enable_get(p.enable) != 1)
            continue;
        void *h = wc_load(p, p.path);
        __atomic_store_n(p.handle, h, __ATOMIC_RELEASE);
        if (!h)
            return -1;
    }
    return 0;
}

int32_t sec_deinit(void)
{
    /* A plug-in whose service thread exists keeps running its code: it is
     * closed by the stop that joins that thread, not here. */
    for (const wc_plugin &p : wc_plugins)
        if (wc_enable_get(p.enable) == 1 && wc_plugin_close_unless_running(p.id) != 0)
            WC_LOG(0, 0, "%s: service %u runs, its plug-in stays open", "sec_deinit", p.id);
    return 0;
}

/* Used by on-demand start: the loader and the file of a service. */
void *wc_plugin_load_for(uint32_t id)
{
    const wc_plugin *p = wc_plugin_of(id);
    if (!p)
        return nullptr;
    void *h = wc_load(*p, p->path);
    __atomic_store_n(p->handle, h, __ATOMIC_RELEASE);
    return h;
}
