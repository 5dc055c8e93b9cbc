// SPDX-License-Identifier: MIT
// The daemon defines and exports these; libwcplat binds to them by name.
// Programs that link libwcplat without the daemon (the platform and shell
// tests, the runtime and shell benchmarks) get the records here; the radio
// and rate operations, which only the driver link calls, do nothing.
#include "wlcoord/rates.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

wc_service_data service_data;
wc_state wcs;

extern "C" {
int32_t wc_add_to_wiphy_list(const char *, int32_t, int32_t) { return -1; }
void wc_del_from_wiphy_list(const char *, int32_t) {}
void wc_add_to_interface_list(const wc_interface_entry *, int32_t) {}
void wc_del_from_interface_list(const char *, int32_t, const char *, int32_t) {}
void wc_free_wiphy_band(wc_wiphy_entry *) {}
uint16_t wc_map_snr_to_phy_rate(uint8_t, int8_t, uint8_t, uint32_t) { return 0; }
uint8_t wc_get_band_from_freq(uint16_t) { return 0; }
}
