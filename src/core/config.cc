// SPDX-License-Identifier: MIT
/* The daemon state record and the configuration read. */
#include <string.h>

#include "core/core.h"
#include "platform/profile.h"

wc_state wcs;

/* Handed unchanged to every lookup; "enable" stands several times, and the
 * profile reader takes the first pair with the key, so a missing enable key
 * reads as 1. */
static const profile_default wc_config_defaults[] = {
    {"enable", "1"},
    {"NetlinkInterface", nullptr},
    {"enable", "0"},
    {"enable", "1"},
    {"enable", "0"},
    {"enable", "0"},
    {nullptr, nullptr},
};

struct wc_enable_key {
    int section;
    uint32_t id;
    int32_t *field;
    const char *name;   /* "<fn>: config <name> = <value>" */
};

/* Read in this order; the sections are those of the profile reader. */
static const wc_enable_key wc_enable_keys[] = {
    {3, SVC_PMLO, &wcs.pmlo_enable, "PMLO Enable"},
    {9, SVC_ENERGY, &wcs.energy_enable, "Energysvc Enable"},
    {8, SVC_ADMCTRL, &wcs.admctrl_enable, "AdmCtrl Enable"},
    {7, SVC_DETSCHED, &wcs.detsched_enable, "detsched Enable"},
    {4, SVC_ERP, &wcs.erp_enable, "ERP service"},
};

/* The enable keys, checked as integers before a new file is taken. */
static const profile_key wc_int_keys[] = {
    {3, "enable"}, {9, "enable"}, {8, "enable"}, {7, "enable"}, {4, "enable"}, {0, nullptr},
};

int wc_config_reread(const char *path, wc_config *out)
{
    if (profile_reload(0, path, wc_int_keys) != 0)
        return -1;
    /* By the rules of the start-up read, without its lines: without an
     * interface name no enable key is read, and every field is 0. */
    memset(out, 0, sizeof *out);
    const char *name = profile_get_opts(0, 1, "NetlinkInterface", wc_config_defaults);
    if (name)
        wc_strlcpy(out->nl_ifname, name, sizeof out->nl_ifname);
    if (out->nl_ifname[0] != '\0')
        for (const wc_enable_key &k : wc_enable_keys)
            out->enable[k.id] = profile_get_opts_int(0, k.section, "enable", wc_config_defaults);
    return 0;
}

void wc_main_read_config(void)
{
    static const char fn[] = "wc_main_read_config";
    const char *name = profile_get_opts(0, 1, "NetlinkInterface", wc_config_defaults);

    if (name) {
        /* The length logged is the name's length plus 2. */
        WC_LOG(0, 1, "%s: config file interface len = %d", fn, (int)strlen(name) + 2);
        memset(wcs.nl_ifname, 0, sizeof wcs.nl_ifname);
        wc_strlcpy(wcs.nl_ifname, name, sizeof wcs.nl_ifname);
    }
    if (!name || wcs.nl_ifname[0] == '\0') {
        /* Without a link to the driver no service but ERP runs. */
        WC_LOG(0, 0, "%s: No NL Interface configured", fn);
        return;
    }
    WC_LOG(0, 1, "%s: config file interface = %s", fn, wcs.nl_ifname);

    for (const wc_enable_key &k : wc_enable_keys) {
        int value = profile_get_opts_int(0, k.section, "enable", wc_config_defaults);
        wc_enable_set(k.field, value);
        WC_LOG(0, 1, "%s: config %s = %d", fn, k.name, value);
    }
}
