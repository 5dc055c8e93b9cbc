// SPDX-License-Identifier: MIT
// Loads the nl80211 link, a module of this library's own (wcplat-nl80211.so
// in the same folder): only a daemon that runs the link maps it and the
// netlink library it needs. The folder is the one this library was loaded
// from, so the build tree, a staging root and the installed system all
// find their own module, whatever the working directory.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "platform/dbg.h"
#include "runtime/internal.h"
#include "wlanif/link.h"
#include "wlanif/radios.h"
#include "wlcoord/state.h"
#include "wlcoord/version.h"

#define WL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace {

const wl_link_host host = {
    WLCOORD_VERSION, wl_radio_wrlock, wl_radio_wrunlock,       wlr_slot_of_index,
    wlr_wiphy_put,   wlr_wiphy_del,   wlr_take_emptied,        wlr_bands_set,
    wlr_if_put,      wlr_if_del,      evloop_runner_timer_add,
};

// The module's path: this library's folder and the module's name. False
// when it does not fit.
bool module_path(char *out, size_t cap)
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void *>(&wl_nl80211_load), &info) || !info.dli_fname)
        return false;
    const char *slash = strrchr(info.dli_fname, '/');
    int dir = slash ? (int)(slash - info.dli_fname) : 1;
    int n = snprintf(out, cap, "%.*s/%s", dir, slash ? info.dli_fname : ".", WL_NL80211_MODULE);
    return n > 0 && (size_t)n < cap;
}

}  // namespace

extern "C" {

const int wl_nl80211_built = 1;

const wl_link_ops *wl_nl80211_load(void)
{
    static const char fn[] = "wlanif_init";
    char path[4096];
    if (!module_path(path, sizeof path)) {
        WL_LOG(0, "%s: cannot tell the folder of libwcplat, the nl80211 link is not loaded", fn);
        return nullptr;
    }
    // Every symbol bound now: a netlink library that lacks a call fails
    // here, with its name, rather than on the first event. Never unloaded.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        WL_LOG(0, "%s: cannot load the nl80211 link: %s", fn, dlerror());
        return nullptr;
    }
    auto open = reinterpret_cast<wl_nl80211_open_fn>(dlsym(h, WL_NL80211_ENTRY));
    const wl_link_ops *ops = open ? open(&host) : nullptr;
    if (!ops) {
        WL_LOG(0, "%s: %s is not the nl80211 link of wlcoord %s", fn, path, WLCOORD_VERSION);
        dlclose(h);
        return nullptr;
    }
    return ops;
}

}  // extern "C"
