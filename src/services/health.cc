// SPDX-License-Identifier: MIT
/* The daemon's health, as the service manager's STATUS= line and the
 * operator's "services show" tell it.
 *
 * A service is expected to run when its enable key is 1 (ERP: always; its
 * key only chooses its body). An expected service counts as failed when it
 * has no thread, or its thread has ended, unless the supervision has asked
 * it to end (restart, stop, reload, shutdown): then it only counts as not
 * ready yet. A loop that does not answer the main thread's heartbeat is
 * stuck (platform/liveness.h). Everything is read with atomic loads (and
 * the failure record's own lock), so the STATUS line can be made under the
 * notify module's lock on any thread.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/util.h"
#include "platform/liveness.h"
#include "platform/svc.h"
#include "services/services.h"

namespace {

/* The supervision has asked these services to end. */
uint8_t wc_leaving_bits;

int32_t *const wc_enable_fields[WC_MAX_SERVICES] = {
    nullptr, &wcs.pmlo_enable, &wcs.detsched_enable, &wcs.erp_enable, &wcs.admctrl_enable,
    &wcs.energy_enable,
};

/* Appends to buf (len bytes) at *at, always terminated; text that does not
 * fit is cut. */
void wc_append(char *buf, size_t len, size_t *at, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void wc_append(char *buf, size_t len, size_t *at, const char *fmt, ...)
{
    if (*at + 1 >= len)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *at, len - *at, fmt, ap);
    va_end(ap);
    if (n > 0)
        *at = *at + (size_t)n < len ? *at + (size_t)n : len - 1;
}

} // namespace

int32_t *wc_enable_field(uint32_t id)
{
    return id < WC_MAX_SERVICES ? wc_enable_fields[id] : nullptr;
}

void wc_leaving_set(uint8_t ids) { __atomic_fetch_or(&wc_leaving_bits, ids, __ATOMIC_ACQ_REL); }

void wc_leaving_clear(uint32_t id)
{
    if (id < WC_MAX_SERVICES)
        __atomic_fetch_and(&wc_leaving_bits, (uint8_t)~(1u << id), __ATOMIC_ACQ_REL);
}

uint8_t wc_leaving_get(void) { return __atomic_load_n(&wc_leaving_bits, __ATOMIC_ACQUIRE); }

void wc_health_get(wc_health *h)
{
    memset(h, 0, sizeof *h);
    uint16_t init = wc_init_done_get();
    uint8_t created = wc_created_get();
    uint8_t leaving = wc_leaving_get();
    h->handshake = init & 1u;
    if ((h->stuck_ms[0] = plat_liveness_stuck_ms(0)) != 0)
        h->stuck |= 1u;
    for (uint32_t id = 1; id < WC_MAX_SERVICES; id++) {
        uint8_t bit = (uint8_t)(1u << id);
        /* A loop that does not answer is stuck whatever its service is. */
        if ((created & bit) && !wc_exited_get(id) &&
            (h->stuck_ms[id] = plat_liveness_stuck_ms((int)id)) != 0)
            h->stuck |= bit;
        if (id != SVC_ERP && wc_enable_get(wc_enable_fields[id]) != 1)
            continue;
        if (leaving & bit)
            h->pending |= bit;
        else if (!(created & bit) || wc_exited_get(id) || svc_reinit_failed(id))
            h->failed |= bit;
        else if (!(init & bit))
            h->pending |= bit;
    }
    if (h->stuck)
        h->state = WC_HEALTH_STUCK;
    else if (h->failed)
        h->state = WC_HEALTH_DEGRADED;
    else if (!h->handshake)
        h->state = WC_HEALTH_WAITING_DRIVER;
    else if (h->pending)
        h->state = WC_HEALTH_INITIALISING;
    else
        h->state = WC_HEALTH_READY;
}

const char *wc_health_name(wc_health_state s)
{
    switch (s) {
    case WC_HEALTH_READY:
        return "ready";
    case WC_HEALTH_INITIALISING:
        return "initialising";
    case WC_HEALTH_WAITING_DRIVER:
        return "waiting-driver";
    case WC_HEALTH_DEGRADED:
        return "degraded";
    case WC_HEALTH_STUCK:
        return "stuck";
    }
    return "degraded";
}

void wc_health_text(char *buf, size_t len)
{
    if (len == 0)
        return;
    buf[0] = '\0';
    wc_health h;
    wc_health_get(&h);
    size_t at = 0;
    if (h.stuck) {
        wc_append(buf, len, &at, "stuck:");
        const char *sep = " ";
        for (uint32_t id = 0; id < WC_MAX_SERVICES; id++) {
            if (!(h.stuck & (1u << id)))
                continue;
            wc_append(buf, len, &at, "%sservice %u (%s) has not answered for %u ms", sep, id,
                      wc_dbg_init_options[id].module, h.stuck_ms[id]);
            sep = ", ";
        }
    }
    if (h.failed) {
        wc_append(buf, len, &at, "%sdegraded:", at ? "; " : "");
        const char *sep = " ";
        for (uint32_t id = 1; id < WC_MAX_SERVICES; id++) {
            if (!(h.failed & (1u << id)))
                continue;
            wc_service_record rec;
            wc_record_get(id, &rec);
            bool alive = (wc_created_get() & (1u << id)) && !wc_exited_get(id);
            if (int rc = alive ? svc_reinit_failed(id) : 0) {
                wc_append(buf, len, &at, "%s%s (reinit failed: %d)", sep,
                          wc_dbg_init_options[id].module, rc);
                sep = ", ";
                continue;
            }
            const char *why = rec.failure_current                 ? rec.last_failure
                              : (wc_created_get() & (1u << id)) ? "thread ended"
                                                                : "no thread";
            wc_append(buf, len, &at, "%s%s (%s)", sep, wc_dbg_init_options[id].module, why);
            sep = ", ";
        }
    }
    const char *driver = nullptr;
    if (!h.handshake)
        driver = "waiting for the driver";
    else if (h.pending)
        driver = "driver handshake complete, services initialising";
    else if (!h.failed && !h.stuck)
        driver = "all services ready";
    if (driver)
        wc_append(buf, len, &at, "%s%s", at ? "; " : "", driver);
}
