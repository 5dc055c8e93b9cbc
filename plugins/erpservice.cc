// SPDX-License-Identifier: MIT
// ERP sample plug-in (liberpservice.so): the ERP service, id 3, used
// instead of the built-in ERP body when its plug-in is enabled.
//
// The plug-in plans every radio that carries an interface on a channel of
// its own plan (by wiphy index: 5 GHz channel 36, 6 GHz channel 5, 2.4 GHz
// channel 6) and classifies it with the daemon's band lookup. Report
// figures: {bands in use as a bit mask of band codes, radios on 6 GHz}.
#include "plugin.h"

namespace {

constexpr uint16_t erpservice_plan_mhz[] = {5180, 5975, 2437};

void erpservice_work(uint32_t, const plat_radio_view *v, uint32_t figure[2])
{
    uint32_t bands = 0, on_6g = 0;
    for (uint32_t i = 0; i < v->count; ++i) {
        if (v->radio[i].if_count <= 0)
            continue;
        uint8_t band = wc_get_band_from_freq(erpservice_plan_mhz[(uint32_t)v->radio[i].index % 3]);
        bands |= 1u << band;
        on_6g += band == WC_BAND_6G;
    }
    figure[0] = bands;
    figure[1] = on_6g;
}

const plugin erpservice = {"erpservice", erpservice_work};

} // namespace

PLUGIN_ENTRY int erp_service_init(uint32_t id)
{
    return plugin_attach(&erpservice, id);
}
