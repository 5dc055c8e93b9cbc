// SPDX-License-Identifier: MIT
// Admission-control sample plug-in (libadmctrl.so): service id 4.
//
// Admission control admits a new flow only while the reserved traffic stays
// under 70 % of what the interfaces can carry in the worst case it plans
// for: one stream on 20 MHz at the nominal SNR. Report figures:
// {admission points (interfaces), admissible Mbit/s}.
#include "plugin.h"

namespace {

constexpr uint32_t ADMCTRL_SHARE_PERCENT = 70;

void admctrl_work(uint32_t id, const plat_radio_view *v, uint32_t figure[2])
{
    figure[0] = plugin_interfaces(v);
    if (figure[0] > 0) {
        // Width code 1 = 20 MHz (see wlcoord/rates.h).
        uint32_t worst = wc_map_snr_to_phy_rate((uint8_t)id, PLUGIN_NOMINAL_SNR, 1, 1);
        figure[1] = figure[0] * worst * ADMCTRL_SHARE_PERCENT / 100;
    }
}

const plugin admctrl = {"admctrl", admctrl_work};

} // namespace

PLUGIN_ENTRY int admctrl_service_init(uint32_t id)
{
    return plugin_attach(&admctrl, id);
}
