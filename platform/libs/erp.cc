// SPDX-License-Identifier: MIT
// Built-in ERP body: the ERP service when its plug-in is not enabled.
//
// erp_main_init runs on the ERP thread, after its endpoint is hooked into
// its loop. It registers the control handlers and, unless the periodic work
// is switched off (WCR_PLUGIN_PERIOD_MS=0), a periodic timer on the loop.
// Each period the body plans every radio on a reference channel of a band
// and estimates the PHY rate it can offer there; it reports the number of
// radios and the total estimate to the driver (plat_report: when they
// changed, and every PLAT_REPORT_EVERY periods).
//
// Thread safety: the state below is touched only by the ERP thread (its
// entry, its handlers and its timer all run there); a restarted ERP thread
// starts from a fresh state, after the previous one was joined.
#include "libs_internal.h"
#include "platform/erp.h"
#include "platform/evloop.h"
#include "platform/fail.h"
#include "platform/period.h"
#include "platform/radio_view.h"
#include "platform/report.h"
#include "platform/svc.h"
#include "wlcoord/rates.h"

namespace {

// No link measurements reach the ERP body yet: it plans for a nominal
// link of 25 dB SNR with two spatial streams.
constexpr int8_t ERP_NOMINAL_SNR = 25;
constexpr uint8_t ERP_NSS = 2;
// Reference channels (MHz) radios are planned on, by wiphy index: 2.4 GHz
// channel 1, 5 GHz channel 36, 6 GHz channel 1.
constexpr uint16_t erp_ref_freq[] = {2412, 5180, 5955};

struct erp_state {
    uint32_t id;
    int timer;  // evloop timer handle, 0 while the work is off
    plat_reporter rep;
};
erp_state erp;

// Estimated rate (Mbit/s) of the radio with driver index `index` on its
// reference channel: 20 MHz wide on 2.4 GHz, 80 MHz on 5 GHz, 160 MHz on
// 6 GHz (width codes 1, 3, 4).
uint32_t erp_radio_rate(int32_t index)
{
    uint32_t width = 0;
    switch (wc_get_band_from_freq(erp_ref_freq[(uint32_t)index % 3])) {
    case WC_BAND_2G:
        width = 1;
        break;
    case WC_BAND_5G:
        width = 3;
        break;
    case WC_BAND_6G:
        width = 4;
        break;
    default:
        break;  // outside the three bands: no rate
    }
    return wc_map_snr_to_phy_rate((uint8_t)erp.id, ERP_NOMINAL_SNR, ERP_NSS, width);
}

void erp_tick(void *)
{
    plat_radio_view v;
    plat_radio_snapshot(&v);
    uint32_t total = 0;
    for (uint32_t i = 0; i < v.count; ++i) {
        if (v.radio[i].if_count > 0)  // a radio without interfaces carries nothing
            total += erp_radio_rate(v.radio[i].index);
    }
    plat_report(&erp.rep, erp.id, v.count, total);
}

// Switches the periodic work on or off. Returns 0, -1 (logged).
int erp_work(bool on)
{
    if (!on) {
        if (erp.timer > 0)
            evloopTimerDel((int)erp.id, erp.timer);
        erp.timer = 0;
        return 0;
    }
    uint32_t period = plat_period_ms();
    if (period == 0 || erp.timer > 0)
        return 0;  // switched off by the setting, or running already
    erp.rep = plat_reporter{};
    int t = evloopTimerAdd((int)erp.id, period, period, erp_tick, nullptr);
    if (t < 0) {
        Dbgf(wcs.dbg, erp.id, 0, "erp: periodic timer on loop %u failed", erp.id);
        return -1;
    }
    erp.timer = t;
    return 0;
}

// Control handlers: one log line each (level 2), then the work on or off.
void erp_on_start(uint32_t id) { Dbgf(wcs.dbg, id, 2, "erp: start"); }
int erp_on_deinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: deinit");
    return erp_work(false);
}
int erp_on_reinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: reinit");
    return erp_work(true);
}
void erp_on_exit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: exit");
    erp_work(false);
}

const svc_ops erp_ops = {erp_on_start, erp_on_deinit, erp_on_reinit, erp_on_exit};

}  // namespace

int erp_main_init(void)
{
    int id = gen_thread_id();
    if (id < 1 || id >= WC_MAX_SERVICES) {
        Dbgf(wcs.dbg, 0, 0, "erp_main_init: not called on a service thread");
        return -1;
    }
    if (plat_fail("erp_main_init", id))
        return -1;
    erp = erp_state{(uint32_t)id, 0, {}};
    if (svc_register_ops(erp.id, &erp_ops) != 0) {
        Dbgf(wcs.dbg, id, 0, "erp_main_init: control handlers of service %d not registered", id);
        return -1;
    }
    if (erp_work(true) != 0)
        return -1;
    Dbgf(wcs.dbg, id, 1, "erp_main_init: ERP body running on loop %d, %s", id,
         erp.timer > 0 ? "periodic work on" : "periodic work off");
    return 0;
}
