// SPDX-License-Identifier: MIT
// Service side of the control protocol, for ids 1..5. Runs on the service's
// own thread, inside evloopOnce(id), after the endpoint's own listeners.
//
//   CTRL_START   ops.start
//   CTRL_DEINIT  ops.deinit unless already deinitialised, then
//                CTRL_DEINIT_DONE to service 0 (also when deinit failed)
//                when the service's bit is set, that is when the main
//                thread counts it in the cycle; once per cycle
//   CTRL_REINIT  ops.reinit when deinitialised; on success (or when the
//                service was never deinitialised) bit id of init_done is
//                set. A CTRL_REINIT handled while a newer cycle is pending
//                is stale and ignored: the newer cycle's CTRL_REINIT follows.
//   CTRL_EXIT    ops.exit, then loop id is aborted
//   heartbeat    (the runtime's own message, never a listener's) answered
//                for the liveness check of the main thread (liveness.h)
//
// The main thread completes a deinitialise cycle when init_done is empty.
// So that every cycle completes, and completes once, the platform keeps
// these rules (cycle_mu orders them against the start of a cycle):
//
// - A cycle is pending from a CTRL_DEINIT broadcast until the CTRL_REINIT
//   broadcast. A CTRL_DEINIT broadcast while one is pending joins it.
// - A service sets its own bit only while no cycle is pending
//   (evloopRunPrepare(id), CTRL_REINIT); during one, only the coming
//   CTRL_REINIT sets it.
// - A cycle starts with the bits that will be reported: a bit of a service
//   whose thread has ended is dropped (the daemon presets bit 3 for the
//   built-in ERP body whether or not its thread still runs). When no
//   service bit is left, nothing would ever report: CTRL_DEINIT_DONE from
//   id 0 tells the main thread at once, and it completes the cycle.
// - Each id reports at most once per cycle: from its CTRL_DEINIT, from its
//   thread's end (with its bit set and not yet reported), or from a new
//   thread of the id that finds a preset bit when it becomes ready. A
//   second report would clear a bit set again after the cycle.
//
// A service that lags one cycle behind (its CTRL_REINIT still queued when
// the next CTRL_DEINIT is broadcast) has its bit clear, so the main thread
// does not wait for it; it ignores the stale CTRL_REINIT and does not
// report into the new cycle. No ended thread leaves its bit behind.
#include "platform/svc.h"

#include <pthread.h>

#include "gen.h"
#include "internal.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "platform/notify.h"
#include "ubus/ubus.h"
#include "wlcoord/service.h"

namespace {

struct svc_state {
    const svc_ops *ops;  // atomic
    uint64_t ops_owner;  // atomic: generation that registered ops
    uint64_t latest;     // atomic: newest generation seen for this id
    uint64_t ended;      // under cycle_mu: newest generation that ended
    int deinitialised;   // atomic (the service thread's own state)
    int reinit_failed;   // atomic: result of the failed last reinit, 0 none
    uint64_t reported;   // under cycle_mu: last cycle this id reported in
};

svc_state states[WC_MAX_SERVICES];
pthread_mutex_t cycle_mu = PTHREAD_MUTEX_INITIALIZER;
int deinit_pending;  // atomic; written under cycle_mu
uint64_t cycle_no;   // under cycle_mu: number of the newest cycle

constexpr uint16_t SERVICE_BITS = 0x3e;  // bits 1..5

dbg_module *log_handle() { return dbgModuleFind(0, "svc"); }

bool valid(int id) { return id >= 1 && id < WC_MAX_SERVICES; }

bool has_bit(int id) { return (wc_init_done_get() & (1u << id)) != 0; }

// The calling thread is (now) the thread of service id: a newer generation
// starts with fresh protocol state.
void note_generation(int id)
{
    svc_state *s = &states[id];
    uint64_t tok = gen_enter(id);
    uint64_t cur = __atomic_load_n(&s->latest, __ATOMIC_ACQUIRE);
    if (tok > cur) {
        __atomic_store_n(&s->latest, tok, __ATOMIC_RELEASE);
        __atomic_store_n(&s->deinitialised, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&s->reinit_failed, 0, __ATOMIC_RELEASE);
    }
}

const svc_ops *current_ops(int id)
{
    svc_state *s = &states[id];
    const svc_ops *ops = __atomic_load_n(&s->ops, __ATOMIC_ACQUIRE);
    if (ops && __atomic_load_n(&s->ops_owner, __ATOMIC_ACQUIRE) != gen_thread_token())
        return nullptr;  // registered by another thread of this id
    return ops;
}

// With cycle_mu held: reports id done in the pending cycle unless it has
// already; false when there was nothing to report.
bool report_locked(int id)
{
    if (!__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED) || !has_bit(id) ||
        states[id].reported == cycle_no)
        return false;
    states[id].reported = cycle_no;
    md_send_ctrl_msg_to_service((uint32_t)id, 0, CTRL_DEINIT_DONE);
    return true;
}

// With cycle_mu held: a thread of id has made itself known and not ended.
bool alive_locked(int id)
{
    uint64_t latest = __atomic_load_n(&states[id].latest, __ATOMIC_ACQUIRE);
    return latest != 0 && states[id].ended != latest;
}

// With cycle_mu held, as a CTRL_DEINIT broadcast starts a new cycle.
void start_cycle_locked()
{
    ++cycle_no;
    __atomic_store_n(&deinit_pending, 1, __ATOMIC_RELEASE);
    for (int id = 1; id < WC_MAX_SERVICES; ++id) {
        if (has_bit(id) && !alive_locked(id)) {
            Dbgf(log_handle(), 0, 1, "svc: service %d has no thread, not counted in the cycle", id);
            wc_init_done_clear((unsigned)id);
        }
    }
    if ((wc_init_done_get() & SERVICE_BITS) == 0) {
        Dbgf(log_handle(), 0, 1, "svc: no service to deinitialise, the cycle completes at once");
        md_send_ctrl_msg_to_service(0, 0, CTRL_DEINIT_DONE);
    }
}

}  // namespace

extern "C" int svc_register_ops(uint32_t id, const svc_ops *ops)
{
    if (!valid((int)id))
        return -1;
    note_generation((int)id);
    svc_state *s = &states[id];
    __atomic_store_n(&s->ops_owner, gen_thread_token(), __ATOMIC_RELEASE);
    __atomic_store_n(&s->ops, ops, __ATOMIC_RELEASE);
    return 0;
}

extern "C" void svc_loop_ready(int id)
{
    if (!valid(id))
        return;
    note_generation(id);
    pthread_mutex_lock(&cycle_mu);
    if (__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED)) {
        // A bit the daemon preset for this thread would be waited for by a
        // cycle that never asks this thread: report it.
        report_locked(id);
        Dbgf(log_handle(), id, 2, "svc: service %d ready during a deinit cycle, waits for reinit",
             id);
    } else {
        wc_init_done_set((unsigned)id);
    }
    pthread_mutex_unlock(&cycle_mu);
    plat_ubus_loop_ready(id);
}

extern "C" int svc_cycle_pending(void)
{
    return __atomic_load_n(&deinit_pending, __ATOMIC_ACQUIRE);
}

extern "C" int svc_reinit_failed(uint32_t id)
{
    return valid((int)id) ? __atomic_load_n(&states[id].reinit_failed, __ATOMIC_ACQUIRE) : 0;
}

extern "C" void svc_before_broadcast(uint32_t code)
{
    if (code != CTRL_DEINIT && code != CTRL_REINIT)
        return;
    pthread_mutex_lock(&cycle_mu);
    if (code == CTRL_REINIT)
        __atomic_store_n(&deinit_pending, 0, __ATOMIC_RELEASE);
    else if (__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED))
        Dbgf(log_handle(), 0, 2, "svc: deinit joins the pending cycle");
    else
        start_cycle_locked();
    pthread_mutex_unlock(&cycle_mu);
}

namespace {

void handle_other(int id, uint32_t code)
{
    svc_state *s = &states[id];
    const svc_ops *ops = current_ops(id);
    const uint32_t uid = (uint32_t)id;
    switch (code) {
    case CTRL_DEINIT: {
        pthread_mutex_lock(&cycle_mu);
        // Outside a cycle, once cycles have run: the copy of a broadcast
        // whose cycle has ended (it completed before this thread took the
        // message, or the broadcast joined it and was queued behind its
        // CTRL_REINIT). Acting on it would leave the service deinitialised
        // with no CTRL_REINIT to come, or clear the bit its CTRL_REINIT
        // sets again.
        bool late = !__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED) && cycle_no != 0;
        pthread_mutex_unlock(&cycle_mu);
        if (late) {
            Dbgf(log_handle(), id, 2, "svc: late deinit of service %d, its cycle has ended", id);
            break;
        }
        if (!__atomic_load_n(&s->deinitialised, __ATOMIC_RELAXED)) {
            int rc = ops && ops->deinit ? ops->deinit(uid) : 0;
            if (rc != 0)
                Dbgf(log_handle(), id, 0, "svc: deinit of service %d failed (%d)", id, rc);
            __atomic_store_n(&s->deinitialised, 1, __ATOMIC_RELAXED);
        }
        // Only this thread sets its bit, and only outside a cycle; the main
        // thread clears it only on this id's report.
        pthread_mutex_lock(&cycle_mu);
        bool sent;
        if (__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED)) {
            sent = report_locked(id);
        } else {
            // Sent to this service alone before any cycle (tests, tools).
            sent = has_bit(id);
            if (sent)
                md_send_ctrl_msg_to_service(uid, 0, CTRL_DEINIT_DONE);
        }
        pthread_mutex_unlock(&cycle_mu);
        if (!sent)
            Dbgf(log_handle(), id, 2, "svc: service %d not counted in this cycle, no report", id);
        break;
    }
    case CTRL_REINIT:
        if (__atomic_load_n(&deinit_pending, __ATOMIC_ACQUIRE)) {
            Dbgf(log_handle(), id, 2, "svc: stale reinit of service %d, a newer cycle is pending",
                 id);
            break;
        }
        if (__atomic_load_n(&s->deinitialised, __ATOMIC_RELAXED)) {
            int rc = ops && ops->reinit ? ops->reinit(uid) : 0;
            if (rc != 0) {
                Dbgf(log_handle(), id, 0, "svc: reinit of service %d failed (%d)", id, rc);
                plat_ubus_reinit_failed(id, rc);
                // The health says so: nothing retries before the next cycle.
                __atomic_store_n(&s->reinit_failed, rc, __ATOMIC_RELEASE);
                plat_notify_update();
                break;
            }
            __atomic_store_n(&s->deinitialised, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&s->reinit_failed, 0, __ATOMIC_RELEASE);
        }
        pthread_mutex_lock(&cycle_mu);
        // A cycle that began during the reinit counts this service out; its
        // own CTRL_REINIT sets the bit.
        if (!__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED))
            wc_init_done_set(uid);
        pthread_mutex_unlock(&cycle_mu);
        break;
    case CTRL_EXIT:
        if (ops && ops->exit)
            ops->exit(uid);
        evloopAbort(id);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" void svc_handle_message(int id, md_message *m)
{
    if (!valid(id) || !m)
        return;
    // CTRL_START is the common one, and needs nothing but the handler.
    if (m->value != CTRL_START)
        return handle_other(id, m->value);
    const svc_ops *ops = current_ops(id);
    if (ops && ops->start)
        ops->start((uint32_t)id);
}

// The loop of service id turned and took the main thread's heartbeat: the
// answer is the sequence number, which the main thread reads at its next
// beat. No message goes back, so an idle loop costs one wake-up a beat.
extern "C" void svc_heartbeat(int id, uint32_t seq)
{
    if (valid(id))
        liveness_answer(id, seq);
}

extern "C" void svc_thread_end(int id, uint64_t token)
{
    if (!valid(id))
        return;
    svc_state *s = &states[id];
    pthread_mutex_lock(&cycle_mu);
    uint64_t latest = __atomic_load_n(&s->latest, __ATOMIC_ACQUIRE);
    if (latest > token) {
        pthread_mutex_unlock(&cycle_mu);
        return;  // a newer thread of this id already runs
    }
    __atomic_store_n(&s->latest, token, __ATOMIC_RELEASE);
    s->ended = token;
    uint64_t owner = token;
    __atomic_compare_exchange_n(&s->ops_owner, &owner, 0, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
    if (owner == token)
        __atomic_store_n(&s->ops, (const svc_ops *)nullptr, __ATOMIC_RELEASE);
    if (report_locked(id)) {
        Dbgf(log_handle(), id, 1, "svc: service %d ended during a deinit cycle, reporting it done",
             id);
    } else if (!__atomic_load_n(&deinit_pending, __ATOMIC_RELAXED) ||
               states[id].reported != cycle_no) {
        wc_init_done_clear((unsigned)id);
    }
    // Otherwise its report is on the way: the main thread clears the bit
    // when it counts it. Cleared here, the cycle could complete on another
    // report first, and this one, counted after the CTRL_REINIT, would
    // clear the bit of the thread that replaces this one.
    __atomic_store_n(&s->deinitialised, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->reinit_failed, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&cycle_mu);
}
