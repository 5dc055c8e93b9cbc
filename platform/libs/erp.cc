// Built-in ERP body: the ERP service when its plug-in is not enabled.
//
// erp_main_init runs on the ERP thread, after its endpoint is hooked into
// its loop. It registers the control handlers and, unless the periodic work
// is switched off (WCR_PLUGIN_PERIOD_MS=0), a periodic timer on the loop.
// Each period it estimates the rate every radio can offer on a reference
// channel of its band (reading the radio table under the radio read lock),
// and reports the number of radios and the total estimate to the driver
// when they changed, and every ERP_REPORT_EVERY periods regardless.
//
// Thread safety: the state below is touched only by the ERP thread (its
// entry, its handlers and its timer all run there); a restarted ERP thread
// starts from a fresh state, after the previous one was joined.
#include "libs_internal.h"
#include "platform/evloop.h"
#include "platform/libs.h"
#include "platform/md.h"
#include "platform/svc.h"
#include "platform/wlanif.h"
#include "wlcoord/rates.h"

namespace {

// The driver message the ERP body sends: one nlmsghdr of ERP_NL_REPORT,
// then three u32 attributes.
constexpr uint16_t ERP_NL_REPORT = 0x10 + SVC_ERP;
enum : uint16_t { ERP_ATTR_SERVICE = 1, ERP_ATTR_RADIOS = 2, ERP_ATTR_RATE = 3 };

constexpr uint32_t ERP_REPORT_EVERY = 10;
// No link measurements reach the ERP body yet: it plans for a nominal
// link of 25 dB SNR with two spatial streams.
constexpr int8_t ERP_NOMINAL_SNR = 25;
constexpr uint8_t ERP_NSS = 2;
// Reference channels (MHz) radios are planned on, by wiphy index: 2.4 GHz
// channel 1, 5 GHz channel 36, 6 GHz channel 1.
constexpr uint16_t erp_ref_freq[] = {2412, 5180, 5955};

struct erp_state {
    uint32_t id;
    int timer;          // evloop timer handle, 0 while stopped
    uint32_t ticks;
    bool reported;      // a report was sent since the last (re)start
    uint32_t radios;    // last reported
    uint32_t rate;
};
erp_state erp;

// Channel-width code planned for a band: 20 MHz on 2.4 GHz, 80 MHz on
// 5 GHz, 160 MHz on 6 GHz; 0 (no rate) outside the three bands.
uint32_t erp_width_for_band(uint8_t band)
{
    switch (band) {
    case WC_BAND_2G: return 1;
    case WC_BAND_5G: return 3;
    case WC_BAND_6G: return 4;
    default: return 0;
    }
}

void erp_report(uint32_t radios, uint32_t rate)
{
    const plat_nl_attr attrs[] = {
        {ERP_ATTR_SERVICE, sizeof erp.id, &erp.id},
        {ERP_ATTR_RADIOS, sizeof radios, &radios},
        {ERP_ATTR_RATE, sizeof rate, &rate},
    };
    void *payload = plat_nl_build(ERP_NL_REPORT, erp.id, attrs, 3);
    if (!payload) {
        Dbgf(wcs.dbg, erp.id, 0, "erp: no memory for a driver report");
        return;
    }
    if (md_send_driver_msg(erp.id, 0, payload) != 0)
        Dbgf(wcs.dbg, erp.id, 0, "erp: driver report dropped");
    else
        Dbgf(wcs.dbg, erp.id, 3, "erp: reported %u radio(s), %u Mbit/s", radios, rate);
}

void erp_tick(void *)
{
    uint32_t radios = 0, rate = 0;
    wlanif_radio_rdlock();
    for (const wc_wiphy_entry &w : wcs.wiphy) {
        if (w.valid != 1)
            continue;
        ++radios;
        if (w.if_count <= 0)
            continue; // a radio without interfaces carries nothing
        uint16_t freq = erp_ref_freq[(uint32_t)w.index % 3];
        uint32_t width = erp_width_for_band(wc_get_band_from_freq(freq));
        rate += wc_map_snr_to_phy_rate((uint8_t)erp.id, ERP_NOMINAL_SNR, ERP_NSS, width);
    }
    wlanif_radio_unlock();

    bool changed = !erp.reported || radios != erp.radios || rate != erp.rate;
    if (changed || erp.ticks % ERP_REPORT_EVERY == 0) {
        erp_report(radios, rate);
        erp.reported = true;
        erp.radios = radios;
        erp.rate = rate;
    }
    ++erp.ticks;
}

int erp_timer_start(void)
{
    uint32_t period = plat_period_ms();
    if (period == 0 || erp.timer > 0)
        return 0;
    int t = evloopTimerAdd((int)erp.id, period, period, erp_tick, nullptr);
    if (t < 0) {
        Dbgf(wcs.dbg, erp.id, 0, "erp: periodic timer on loop %u failed", erp.id);
        return -1;
    }
    erp.timer = t;
    erp.ticks = 0;
    erp.reported = false;
    return 0;
}

void erp_timer_stop(void)
{
    if (erp.timer > 0)
        evloopTimerDel((int)erp.id, erp.timer);
    erp.timer = 0;
}

void erp_on_start(uint32_t id) { Dbgf(wcs.dbg, id, 2, "erp: start"); }

int erp_on_deinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: deinit%s", erp.timer > 0 ? "" : " (already idle)");
    erp_timer_stop();
    return 0;
}

int erp_on_reinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: reinit");
    return erp_timer_start();
}

void erp_on_exit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "erp: exit");
    erp_timer_stop();
}

const svc_ops erp_ops = {erp_on_start, erp_on_deinit, erp_on_reinit, erp_on_exit};

} // namespace

int erp_main_init(void)
{
    int id = gen_thread_id();
    if (id < 1 || id >= WC_MAX_SERVICES) {
        Dbgf(wcs.dbg, 0, 0, "erp_main_init: not called on a service thread");
        return -1;
    }
    if (plat_fail("erp_main_init", id))
        return -1;
    erp = erp_state{};
    erp.id = (uint32_t)id;
    if (svc_register_ops(erp.id, &erp_ops) != 0) {
        Dbgf(wcs.dbg, id, 0, "erp_main_init: control handlers of service %d not registered", id);
        return -1;
    }
    if (erp_timer_start() != 0)
        return -1;
    if (erp.timer > 0)
        Dbgf(wcs.dbg, id, 1, "erp_main_init: ERP body running on loop %d, every %u ms", id,
             plat_period_ms());
    else
        Dbgf(wcs.dbg, id, 1, "erp_main_init: ERP body running on loop %d, periodic work off", id);
    return 0;
}
