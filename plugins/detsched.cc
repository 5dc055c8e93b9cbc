// SPDX-License-Identifier: MIT
// Deterministic-scheduler sample plug-in (libdetsched.so): service id 2.
// Its entry takes no argument: the service knows its own id.
//
// The scheduler gives every interface a fixed slot of a 102.4 ms service
// period (100 TU). Slots are planned for a robust MCS, the highest one a
// single stream holds 10 dB below the nominal SNR; its expected packet
// error rate says how much of a slot carries data. Report figures:
// {slots, useful microseconds per slot}.
#include "plugin.h"

namespace {

constexpr uint32_t DETSCHED_PERIOD_US = 102400;

void detsched_work(uint32_t id, const plat_radio_view *v, uint32_t figure[2])
{
    uint32_t slots = plugin_interfaces(v);
    figure[0] = slots;
    if (slots == 0)
        return; // no interface, no schedule
    uint8_t mcs = wc_map_snr_to_mcs((uint8_t)id, PLUGIN_NOMINAL_SNR - 10, 1);
    float per = wc_mcs_to_per_table[mcs < WC_MCS_COUNT ? mcs : WC_MCS_COUNT - 1];
    figure[1] = (uint32_t)((float)(DETSCHED_PERIOD_US / slots) * (1.0f - per));
}

const plugin detsched = {"detsched", detsched_work};

} // namespace

PLUGIN_ENTRY int detsched_service_init(void)
{
    return plugin_attach(&detsched, SVC_DETSCHED);
}
