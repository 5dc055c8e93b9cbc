// SPDX-License-Identifier: MIT
// Liveness of the event loops (platform/liveness.h).
//
// The beat runs on the main loop. Per service id it keeps one heartbeat in
// flight: sent, it waits for the service thread to store the heartbeat's
// number as its answer (svc.cc, on that thread, as its loop takes the
// message). A heartbeat still unanswered two beats later (a whole period)
// makes the loop stuck; the next beat that finds it answered ends the
// episode. A heartbeat sent to a thread that has since been replaced (a
// restart, a stop and start) is lost with that thread's queue, so a change
// of the endpoint's owner sends a new one instead of waiting for it.
//
// The main loop is seen through the beat itself: readers on other threads
// find it stuck when no beat has run for a period and a half, and the next
// beat ends the episode.
#include "platform/liveness.h"

#include <stdlib.h>
#include <time.h>

#include "internal.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/notify.h"
#include "wlcoord/service.h"

namespace {

constexpr uint32_t DEFAULT_MS = 10000;
constexpr uint32_t FLOOR_MS = 100;
constexpr uint32_t MAX_MS = 24u * 3600u * 1000u;

struct beat {
    // Main thread only.
    bool waiting;   // a heartbeat is in flight
    uint32_t sent;  // its number
    uint64_t sent_ms;
    uint64_t owner;  // the endpoint's owner when it was sent
    unsigned beats;  // beats it has been waiting
    // Atomic.
    uint32_t answered;  // written by the service's thread
    uint32_t stuck_ms;  // 0 while it answers
};

beat beats[WC_MAX_SERVICES];
uint32_t period_ms;      // atomic; 0: off
uint64_t last_beat_ms;   // atomic; when the main loop last ran the beat
uint32_t main_stuck_ms;  // atomic; the main loop's episode, 0 none
uint32_t beat_count;     // main thread only
const char *names[WC_MAX_SERVICES];

dbg_module *log_handle() { return dbgModuleFind(0, "liveness"); }

uint64_t mono_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

const char *name_of(int id) { return names[id] ? names[id] : "?"; }

uint32_t clamp_ms(uint64_t ms) { return (uint32_t)(ms > MAX_MS ? MAX_MS : ms ? ms : 1); }

void said_stuck(int id, uint32_t ms)
{
    Dbgf(log_handle(), 0, 0, "liveness: service %u (%s) has not answered for %u ms", (unsigned)id,
         name_of(id), ms);
}

void said_back(int id, uint64_t ms)
{
    Dbgf(log_handle(), 0, 0, "liveness: service %u (%s) answers again after %u ms", (unsigned)id,
         name_of(id), clamp_ms(ms));
}

// One beat of service id; true when its state changed.
bool beat_service(int id, uint8_t created, uint64_t now)
{
    beat &b = beats[id];
    const uint32_t stuck = __atomic_load_n(&b.stuck_ms, __ATOMIC_ACQUIRE);
    if (!(created & (1u << id)) || wc_exited_get((unsigned)id)) {
        // No thread, or one on its way out: nothing to ask.
        b.waiting = false;
        b.owner = 0;
        if (stuck)
            __atomic_store_n(&b.stuck_ms, 0u, __ATOMIC_RELEASE);
        return stuck != 0;
    }
    const uint64_t owner = md_endpoint_owner(id);
    const bool lost = b.waiting && b.owner != 0 && owner != b.owner;
    const bool answered = __atomic_load_n(&b.answered, __ATOMIC_ACQUIRE) == b.sent;
    if (b.waiting && !lost && !answered) {
        if (++b.beats < 2 || stuck)
            return false;
        uint32_t ms = clamp_ms(now - b.sent_ms);
        __atomic_store_n(&b.stuck_ms, ms, __ATOMIC_RELEASE);
        said_stuck(id, ms);
        return true;
    }
    if (stuck) {
        if (!lost)
            said_back(id, now - b.sent_ms);
        __atomic_store_n(&b.stuck_ms, 0u, __ATOMIC_RELEASE);
    }
    // A heartbeat the endpoint cannot take (its queue full) counts as in
    // flight all the same: a loop that does not drain its queue is stuck.
    b.sent++;
    md_send_heartbeat(id, b.sent);
    b.waiting = true;
    b.sent_ms = now;
    b.owner = owner;
    b.beats = 0;
    return stuck != 0;
}

void on_beat(void *)
{
    const uint64_t now = mono_ms();
    const uint64_t prev = __atomic_exchange_n(&last_beat_ms, now, __ATOMIC_ACQ_REL);
    bool changed = false;
    if (__atomic_exchange_n(&main_stuck_ms, 0u, __ATOMIC_ACQ_REL) != 0) {
        said_back(0, now - prev);
        changed = true;
    }
    Dbgf(log_handle(), 0, 3, "liveness: heartbeat %u", ++beat_count);
    const uint8_t created = wc_created_get();
    for (int id = 1; id < WC_MAX_SERVICES; ++id)
        changed |= beat_service(id, created, now);
    if (changed)
        plat_notify_update();
}

// The main loop's lateness: it beats every half period, so no beat for a
// period and a half means it has not answered for a period.
uint32_t main_late_ms(uint32_t period)
{
    const uint64_t last = __atomic_load_n(&last_beat_ms, __ATOMIC_ACQUIRE);
    const uint64_t now = mono_ms();
    const uint64_t half = period / 2;
    if (now <= last || now - last < period + half)
        return 0;
    return clamp_ms(now - last - half);
}

// Whole text of decimal digits within `max`.
bool parse_ms(const char *s, uint64_t max, uint64_t *out)
{
    if (!*s)
        return false;
    uint64_t v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

uint32_t read_period()
{
    uint64_t def = DEFAULT_MS;
    uint64_t us = 0;
    if (notify_watchdog_usec(&us, false) == 1)
        def = us / 2000;  // half the service manager's time-out
    const char *s = getenv("WCR_LIVENESS_MS");
    uint64_t ms = def;
    if (s && !parse_ms(s, ~0u, &ms)) {
        Dbgf(log_handle(), 0, 0,
             "liveness: WCR_LIVENESS_MS \"%.*s\" is not a number of ms; %llu used", 32, s,
             (unsigned long long)(def < FLOOR_MS ? FLOOR_MS : def));
        ms = def;
    }
    if (s && ms == 0)
        return 0;
    if (ms < FLOOR_MS) {
        Dbgf(log_handle(), 0, 0, "liveness: a period of %llu ms is below the floor; %u ms used",
             (unsigned long long)ms, FLOOR_MS);
        ms = FLOOR_MS;
    }
    return ms > MAX_MS ? MAX_MS : (uint32_t)ms;
}

}  // namespace

extern "C" void liveness_answer(int id, uint32_t seq)
{
    if (id > 0 && id < WC_MAX_SERVICES)
        __atomic_store_n(&beats[id].answered, seq, __ATOMIC_RELEASE);
}

extern "C" int plat_liveness_start(int loop, const char *const n[6])
{
    for (int id = 0; id < WC_MAX_SERVICES; ++id)
        names[id] = n ? n[id] : nullptr;
    uint32_t p = read_period();
    if (p == 0) {
        Dbgf(log_handle(), 0, 1, "liveness: off (WCR_LIVENESS_MS=0)");
        return 0;
    }
    __atomic_store_n(&last_beat_ms, mono_ms(), __ATOMIC_RELEASE);
    if (evloopTimerAdd(loop, p / 2, p / 2, on_beat, nullptr) < 0) {
        Dbgf(log_handle(), 0, 0, "liveness: no heartbeat timer on loop %d; liveness is off", loop);
        return -1;
    }
    __atomic_store_n(&period_ms, p, __ATOMIC_RELEASE);
    Dbgf(log_handle(), 0, 1, "liveness: a heartbeat every %u ms; a loop silent for %u ms is stuck",
         p / 2, p);
    return 0;
}

extern "C" uint32_t plat_liveness_period_ms(void)
{
    return __atomic_load_n(&period_ms, __ATOMIC_ACQUIRE);
}

extern "C" uint32_t plat_liveness_stuck_ms(int id)
{
    const uint32_t period = plat_liveness_period_ms();
    if (period == 0 || id < 0 || id >= WC_MAX_SERVICES)
        return 0;
    if (id > 0)
        return __atomic_load_n(&beats[id].stuck_ms, __ATOMIC_ACQUIRE);
    const uint32_t late = main_late_ms(period);
    if (late == 0)
        return 0;
    // Found late by a reader (the main loop cannot tell itself): named once,
    // and the beat that comes at last ends the episode.
    uint32_t none = 0;
    if (__atomic_compare_exchange_n(&main_stuck_ms, &none, late, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        said_stuck(0, late);
        return late;
    }
    return none;
}

extern "C" int plat_liveness_ok(void)
{
    if (plat_liveness_period_ms() == 0)
        return 1;
    for (int id = 0; id < WC_MAX_SERVICES; ++id)
        if (plat_liveness_stuck_ms(id) != 0)
            return 0;
    return 1;
}
