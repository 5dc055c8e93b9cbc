// SPDX-License-Identifier: MIT
/* The service table and the per-service debug options. */
#include "wlcoord/service.h"

wc_service_data service_data;

/* The module names are also the services' names for the operator. */
const wc_dbg_options wc_dbg_init_options[WC_MAX_SERVICES] = {
    {"WC", "WCR_DBG_LEVELS"},
    {"PMLO", "WCR_DBG_LEVELS"},
    {"DETSCHED", "WCR_DBG_LEVELS"},
    {"ERP_SERVICE", "WCR_DBG_LEVELS"},
    {"ADMCTRL", "WCR_DBG_LEVELS"},
    {"ENERGYSVC", "WCR_DBG_LEVELS"},
};
