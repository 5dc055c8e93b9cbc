// SPDX-License-Identifier: MIT
// P-MLO sample plug-in (libpmlo.so): the P-MLO service, id 1.
//
// Multi-link operation spreads a client's traffic over several radios.
// Every period this sample counts the radios that carry an interface (the
// links a multi-link client could use) and estimates their aggregate PHY
// rate at the nominal SNR, two streams on 80 MHz each. Report figures:
// {links, aggregate Mbit/s}.
#include "plugin.h"

namespace {

void pmlo_work(uint32_t id, const plat_radio_view *v, uint32_t figure[2])
{
    uint32_t links = plugin_active_radios(v);
    figure[0] = links;
    if (links == 0)
        return; // nothing to estimate (and no lookup to log)
    // Width code 3 = 80 MHz (see wlcoord/rates.h).
    figure[1] = links * wc_map_snr_to_phy_rate((uint8_t)id, PLUGIN_NOMINAL_SNR, 2, 3);
}

const plugin pmlo = {"pmlo", pmlo_work};

} // namespace

PLUGIN_ENTRY int pmlo_service_init(uint32_t id)
{
    return plugin_attach(&pmlo, id);
}
