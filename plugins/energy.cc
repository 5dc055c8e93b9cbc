// SPDX-License-Identifier: MIT
// Energy sample plug-in (libenergysvc.so): the energy service, id 5.
//
// A radio that carries no interface serves nobody and may be put into power
// save; one that carries an interface must stay awake. Report figures:
// {radios that may sleep, radios that stay awake}.
#include "plugin.h"

namespace {

void energy_work(uint32_t, const plat_radio_view *v, uint32_t figure[2])
{
    uint32_t awake = plugin_active_radios(v);
    figure[0] = v->count - awake;
    figure[1] = awake;
}

const plugin energy = {"energy", energy_work};

} // namespace

PLUGIN_ENTRY int energy_service_init(uint32_t id)
{
    return plugin_attach(&energy, id);
}
