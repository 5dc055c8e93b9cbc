// SPDX-License-Identifier: MIT
// The daemon defines and exports these; libwcplat binds to them by name.
#include "wlcoord/service.h"
#include "wlcoord/state.h"

wc_service_data service_data;
wc_state wcs;
