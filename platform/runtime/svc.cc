// Service side of the control protocol, for ids 1..5. Runs on the service's
// own thread, inside evloopOnce(id), after the endpoint's own listeners.
//
//   CTRL_START   ops.start
//   CTRL_DEINIT  ops.deinit unless already deinitialised, then
//                CTRL_DEINIT_DONE to service 0 (also when deinit failed)
//                when the service's bit is set, that is when the main
//                thread counts it in the cycle
//   CTRL_REINIT  ops.reinit when deinitialised; on success (or when the
//                service was never deinitialised) bit id of init_done is
//                set. A CTRL_REINIT handled while a newer cycle is pending
//                is stale and ignored: the newer cycle's CTRL_REINIT follows.
//
// The two rules keep a service that lags one cycle behind (its CTRL_REINIT
// still queued when the next CTRL_DEINIT is broadcast) from reporting into
// the wrong cycle: the main thread does not wait for a service whose bit is
// clear, so a report from it would complete a later cycle early, or clear a
// bit the service has just set again.
//   CTRL_EXIT    ops.exit, then loop id is aborted
//
// A deinitialise cycle is pending from a CTRL_DEINIT broadcast until the
// CTRL_REINIT broadcast. evloopRunPrepare(id) sets bit id of init_done unless
// a cycle is pending; then only the coming CTRL_REINIT sets it. When a
// service thread ends with its bit set while a cycle is pending and it has
// not reported yet, CTRL_DEINIT_DONE is sent to service 0 on its behalf (the
// main thread clears the bit and can complete the cycle); otherwise its bit
// is cleared. No ended thread leaves its bit behind.
#include "platform/svc.h"

#include "gen.h"
#include "internal.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "wlcoord/service.h"

namespace {

struct svc_state {
    const svc_ops *ops;       // atomic
    uint64_t ops_owner;       // atomic: generation that registered ops
    uint64_t latest;          // atomic: newest generation seen for this id
    int deinitialised;        // atomic (the service thread's own state)
    int done_sent;            // atomic: reported CTRL_DEINIT_DONE in this cycle
};

svc_state states[WC_MAX_SERVICES];
int deinit_pending;           // atomic

dbg_module *log_handle() { return dbgModuleFind(0, "svc"); }

bool valid(int id) { return id >= 1 && id < WC_MAX_SERVICES; }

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
        __atomic_store_n(&s->done_sent, 0, __ATOMIC_RELAXED);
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
    if (__atomic_load_n(&deinit_pending, __ATOMIC_ACQUIRE)) {
        Dbgf(log_handle(), id, 2, "svc: service %d ready during a deinit cycle, waits for reinit",
             id);
        return;
    }
    wc_init_done_set((unsigned)id);
}

extern "C" void svc_before_broadcast(uint32_t code)
{
    if (code == CTRL_DEINIT)
        __atomic_store_n(&deinit_pending, 1, __ATOMIC_RELEASE);
    else if (code == CTRL_REINIT)
        __atomic_store_n(&deinit_pending, 0, __ATOMIC_RELEASE);
}

namespace {

__attribute__((noinline)) void handle_other(int id, uint32_t code)
{
    svc_state *s = &states[id];
    const svc_ops *ops = current_ops(id);
    const uint32_t uid = (uint32_t)id;
    switch (code) {
    case CTRL_DEINIT:
        if (!__atomic_load_n(&s->deinitialised, __ATOMIC_RELAXED)) {
            int rc = ops && ops->deinit ? ops->deinit(uid) : 0;
            if (rc != 0)
                Dbgf(log_handle(), id, 0, "svc: deinit of service %d failed (%d)", id, rc);
            __atomic_store_n(&s->deinitialised, 1, __ATOMIC_RELAXED);
        }
        // Only this thread sets its bit; the main thread clears it only on
        // this thread's report: the test is stable here.
        if (wc_init_done_get() & (1u << id)) {
            __atomic_store_n(&s->done_sent, 1, __ATOMIC_RELEASE);
            md_send_ctrl_msg_to_service(uid, 0, CTRL_DEINIT_DONE);
        } else {
            Dbgf(log_handle(), id, 2, "svc: service %d not counted in this cycle, no report", id);
        }
        break;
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
                break;
            }
            __atomic_store_n(&s->deinitialised, 0, __ATOMIC_RELAXED);
        }
        __atomic_store_n(&s->done_sent, 0, __ATOMIC_RELEASE);
        wc_init_done_set(uid);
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

extern "C" void svc_thread_end(int id, uint64_t token)
{
    if (!valid(id))
        return;
    svc_state *s = &states[id];
    if (__atomic_load_n(&s->latest, __ATOMIC_ACQUIRE) > token)
        return;  // a newer thread of this id already runs
    uint64_t owner = token;
    __atomic_compare_exchange_n(&s->ops_owner, &owner, 0, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
    if (owner == token)
        __atomic_store_n(&s->ops, (const svc_ops *)nullptr, __ATOMIC_RELEASE);
    bool bit = (wc_init_done_get() & (1u << id)) != 0;
    bool pending = __atomic_load_n(&deinit_pending, __ATOMIC_ACQUIRE) != 0;
    bool reported = __atomic_load_n(&s->done_sent, __ATOMIC_ACQUIRE) != 0;
    if (bit && pending && !reported) {
        Dbgf(log_handle(), id, 1, "svc: service %d ended during a deinit cycle, reporting it done",
             id);
        md_send_ctrl_msg_to_service((uint32_t)id, 0, CTRL_DEINIT_DONE);
    } else {
        wc_init_done_clear((unsigned)id);
    }
    __atomic_store_n(&s->done_sent, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->deinitialised, 0, __ATOMIC_RELAXED);
}
