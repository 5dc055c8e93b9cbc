// Message module: one endpoint per service id 0..5.
//
// An endpoint is a bounded multi-producer, single-consumer ring of message
// records (sequence numbers per slot, after D. Vyukov's bounded queue) plus
// an eventfd that md_do_listen_init_cb(id) watches on loop id. Senders
// never take a lock: they reserve a slot with one compare-and-swap, fill the
// record in place and publish it. A pass of loop id delivers what is queued,
// in order, in place, with the md_event on its own stack, and frees the
// slots behind it. No message allocates.
//
// Wake-up: the consumer arms `armed` when it finds the ring empty and is
// about to sleep; a sender that publishes a message and finds it armed takes
// the flag and writes the eventfd. So a busy consumer costs its senders no
// system call, and an idle one gets exactly one wake-up per batch.
//
// Acceptance without a lock: the endpoint's state word holds the epoch and
// an open bit (a thread that called md_init(id) lives). A sender reads it
// once, decides with it and stamps the message with its epoch:
//   endpoint 0      always (from process start);
//   endpoints 1..5  while open; when closed, only if a thread of id was
//                   created and has not started yet (bit id of created set,
//                   exited[id] 0), so that a CTRL_START sent right after the
//                   creation reaches it.
// The epoch moves on when the endpoint's thread ends or another thread takes
// the endpoint over (md_init); a message whose stamp is not the current
// epoch is dropped and its payload freed instead of being delivered, however
// late its sender published it. So a new thread never sees what was sent to
// an earlier one. What is refused is dropped, its payload freed; a full ring
// drops and reports once per pass.
//
// The listener table is read without a lock; registrations and removals
// take the endpoint's control lock, and a removal is final (guard.h). When a
// thread ends (gen.h exit hook) the listeners it registered on any endpoint
// are dropped, and the endpoint it owned is closed and flushed.
//
// Thread safety: every function may be called from any thread.
#include "platform/md.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "gen.h"
#include "guard.h"
#include "internal.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "wlcoord/service.h"


namespace {

constexpr int kListeners = 16;                 // per endpoint
// Ring sizes. A ring used circularly touches every one of its pages over
// time, so its whole size ends up resident in a long-running daemon: the
// sizes are what the load needs, not more. Endpoint 0 takes every service's
// reports (the busiest case is five services sending every 2 ms, 2500
// messages a second): 2048 records, 80 KiB, hold 0.8 s of that while the
// main thread is busy elsewhere. A service endpoint gets control messages
// and the odd message from a peer: 256 records, 10 KiB.
constexpr uint32_t kRing0 = 2048;              // endpoint 0: every service reports to it
constexpr uint32_t kRingService = 256;         // endpoints 1..5
constexpr uint32_t kSystemType = 0xffffffffu;  // internal: a system event in the queue
constexpr uint32_t kOpen = 1;                  // state word: a thread owns the endpoint
constexpr uint32_t kEpochStep = 2;             // state word: the epoch is the rest

// One record of the ring. `turn` tells whose turn the slot is, counted from
// the lap `lap(p)` = p - (p mod size) of a position p that maps to it: free
// for the sender that reserves p when turn == lap(p), holding p's published
// message when turn == lap(p) + 1, free for p + size once the consumer
// stores lap(p) + size. (Vyukov's sequence number less the slot's index: a
// zeroed ring is ready, and its pages are touched only as it fills.)
struct slot {
    uint32_t turn;   // atomic
    uint32_t stamp;  // epoch the message was accepted in
    md_message msg;
};

struct listener {
    uint64_t tag;       // atomic; 0 = free or removed
    bool in_use;        // under lock
    uint32_t kind;
    uint32_t event_id;
    md_event_cb cb;
    uint64_t owner;     // atomic, written under lock: token of the registering thread
};

// Grouped by who writes what, so senders and the consumer do not bounce one
// cache line between them: a read-mostly line, the senders' tail, the
// consumer's wake-up flag, the consumer's own state, then the control path.
struct endpoint {
    alignas(64) slot *slots;  // atomic: set once by init_all, null until then
    uint32_t mask;            // ring size - 1
    uint32_t state;           // atomic: epoch | kOpen; written under lock (endpoint 0 is always open)
    int wakefd;
    uint32_t id;              // index in eps

    alignas(64) uint32_t tail;  // atomic: next position to reserve
    int overflow_reported;      // atomic: a full ring was reported in this pass

    alignas(64) int armed;      // atomic: the consumer found the ring empty and may sleep

    alignas(64) uint32_t head;  // next position to deliver, under `consuming`
    int consuming;              // atomic: a pass or a flush has the consumer side

    alignas(64) pthread_mutex_t lock;  // control path: owner, state, listener table
    uint64_t owner;           // under lock: token of the thread that called md_init(id)
    cb_guard guard;
    int listener_hi;          // atomic: entries in use are below this index
    uint64_t listener_seq;    // under lock
    listener listeners[kListeners];
};

endpoint eps[MD_MAX_IDS];
pthread_once_t init_once = PTHREAD_ONCE_INIT;
int inited;  // atomic: init_all has run

dbg_module *log_handle() { return dbgModuleFind(0, "md"); }

void thread_end(int id, uint64_t token) { md_thread_end(id, token); }

// All rings in one zero-initialised static array: its pages are not
// resident until a ring first reaches them (a calloc of this size would
// come from the heap and be cleared, and so resident, at once), and it is
// never freed, since platform threads may still send while the process
// exits. Being static, it is also where a leak checker looks: a payload
// still queued when the process ends is held by the module, not lost.
slot rings[kRing0 + (MD_MAX_IDS - 1) * (size_t)kRingService];

void init_all()
{
    size_t offset = 0;
    for (int i = 0; i < MD_MAX_IDS; ++i) {
        endpoint *ep = &eps[i];
        pthread_mutex_init(&ep->lock, nullptr);
        guard_init(&ep->guard);
        const uint32_t size = i == 0 ? kRing0 : kRingService;
        ep->mask = size - 1;
        ep->id = (uint32_t)i;
        // Endpoint 0 accepts from process start: its open bit never clears.
        ep->state = i == 0 ? kOpen : 0;
        // Nobody consumes yet: the first message must make the eventfd
        // readable, so that the loop finds it once it runs.
        ep->armed = 1;
        ep->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ep->wakefd < 0)
            Dbgf(log_handle(), 0, 0, "md: eventfd for endpoint %d: %s", i, strerror(errno));
        // Last: a sender that sees the ring sees the rest of the endpoint.
        __atomic_store_n(&ep->slots, rings + offset, __ATOMIC_RELEASE);
        offset += size;
    }
    gen_on_thread_exit(thread_end);
    __atomic_store_n(&inited, 1, __ATOMIC_RELEASE);
}

inline endpoint *ep_get(uint32_t id)
{
    if (id >= MD_MAX_IDS)
        return nullptr;
    if (__builtin_expect(!__atomic_load_n(&inited, __ATOMIC_ACQUIRE), 0))
        pthread_once(&init_once, init_all);
    return &eps[id];
}

// The lap of ring position `pos` (see slot).
inline uint32_t lap(const endpoint *ep, uint32_t pos) { return pos & ~ep->mask; }

// 16 bytes on every CPU, and the block itself 16-byte aligned, so the
// buffer after it is: malloc alone aligns to 8 on 32-bit CPUs, where two
// size_t make only 8 bytes.
struct alignas(16) md_payload_hdr {
    size_t len;
};
static_assert(sizeof(md_payload_hdr) == 16, "payload header keeps the buffer 16-byte aligned");

void free_payload(uint32_t type, void *payload)
{
    if (!payload)
        return;
    if (type == MD_MSG_DRIVER)
        md_payload_free(payload);
    else
        free(payload);
}

void wake(endpoint *ep) { rt_eventfd_add1(ep->wakefd); }

__attribute__((noinline, cold)) void drop(uint32_t src, uint32_t dst, uint32_t type,
                                          uint32_t value, void *payload, const char *why,
                                          int level)
{
    Dbgf(log_handle(), 0, level, "md: endpoint %u %s, message %u/%u from %u dropped", dst, why,
         type, value, src);
    free_payload(type, payload);
}

__attribute__((noinline, cold)) int drop_full(endpoint *ep, uint32_t src, uint32_t dst,
                                               uint32_t type, uint32_t value, void *payload)
{
    const bool first = !__atomic_exchange_n(&ep->overflow_reported, 1, __ATOMIC_RELAXED);
    drop(src, dst, type, value, payload, "queue is full", first ? 0 : 3);
    return -1;
}

__attribute__((noinline, cold)) bool accepts_closed(uint32_t dst)
{
    return (wc_created_get() & (1u << dst)) != 0 && wc_exited_get(dst) == 0;
}

inline int wake_sent(int fd)
{
    rt_eventfd_add1(fd);
    return 0;
}

// Publishes the record of reserved slot `s` (position `pos`) and wakes the
// consumer if it is about to sleep.
//
// The wake-up is a Dekker pair, and both of its halves need a full
// (sequentially consistent) order of a store before a load:
//   sender:   store turn (publish)   then load armed
//   consumer: store armed = 1        then load turn (the second look)
// Either the consumer's second look sees the message, or this sender's
// load sees the flag and the exchange gives exactly one taker the write.
// With release/acquire alone each side could read the other's old value
// and the message would sit in the ring with the consumer asleep. (On x86
// the store is an xchg and the load a plain mov, so this costs no extra
// instruction over release.)
inline __attribute__((always_inline)) int publish(endpoint *ep, slot *s, uint32_t pos,
                                                  uint32_t mask, uint32_t st, uint32_t src,
                                                  uint32_t dst, uint32_t type, uint32_t value,
                                                  void *payload)
{
    s->stamp = st & ~kOpen;
    s->msg.md_next = nullptr;
    s->msg.type = type;
    s->msg.value = value;
    s->msg.md_src = src;
    s->msg.md_dst = dst;
    s->msg.payload = payload;
    __atomic_store_n(&s->turn, (pos & ~mask) + 1, __ATOMIC_SEQ_CST);
    if (__builtin_expect(__atomic_load_n(&ep->armed, __ATOMIC_SEQ_CST), 0) &&
        __atomic_exchange_n(&ep->armed, 0, __ATOMIC_SEQ_CST))
        return wake_sent(ep->wakefd);
    return 0;
}

// Every case: first use, bad id, no ring, a closed endpoint, a contended or
// full ring.
__attribute__((noinline)) int enqueue_slow(uint32_t src, uint32_t dst, uint32_t type,
                                           uint32_t value, void *payload)
{
    endpoint *ep = ep_get(dst);
    slot *const slots = ep ? __atomic_load_n(&ep->slots, __ATOMIC_ACQUIRE) : nullptr;
    if (!slots) {
        free_payload(type, payload);  // bad id
        return -1;
    }
    // One read decides acceptance and the epoch the message belongs to.
    const uint32_t st = __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE);
    if (!(st & kOpen) && !accepts_closed(dst)) {
        drop(src, dst, type, value, payload, "has no thread", 3);
        return -1;
    }
    const uint32_t mask = ep->mask;
    uint32_t pos = __atomic_load_n(&ep->tail, __ATOMIC_RELAXED);
    slot *s;
    for (;;) {
        s = &slots[pos & mask];
        const int32_t dif = (int32_t)(__atomic_load_n(&s->turn, __ATOMIC_ACQUIRE) - (pos & ~mask));
        if (dif == 0) {
            if (__atomic_compare_exchange_n(&ep->tail, &pos, pos + 1, true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
                break;  // position pos is ours
        } else if (dif < 0) {
            // The slot still holds the message of the previous lap.
            return drop_full(ep, src, dst, type, value, payload);
        } else {
            pos = __atomic_load_n(&ep->tail, __ATOMIC_RELAXED);  // another sender took it
        }
    }
    return publish(ep, s, pos, mask, st, src, dst, type, value, payload);
}

// The common case inline in each sending function: an open endpoint (one
// load of its state word) and a free slot taken at the first attempt.
// Anything else goes the slow way, which starts over.
inline __attribute__((always_inline)) int enqueue(uint32_t src, uint32_t dst, uint32_t type,
                                                  uint32_t value, void *payload)
{
    if (__builtin_expect(dst < MD_MAX_IDS, 1)) {
        endpoint *ep = &eps[dst];
        slot *const slots = __atomic_load_n(&ep->slots, __ATOMIC_ACQUIRE);
        const uint32_t st = __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE);
        if (__builtin_expect(slots != nullptr && (st & kOpen) != 0, 1)) {
            const uint32_t mask = ep->mask;
            uint32_t pos = __atomic_load_n(&ep->tail, __ATOMIC_RELAXED);
            slot *s = &slots[pos & mask];
            if (__builtin_expect(__atomic_load_n(&s->turn, __ATOMIC_ACQUIRE) == (pos & ~mask), 1) &&
                __builtin_expect(__atomic_compare_exchange_n(&ep->tail, &pos, pos + 1, false,
                                                             __ATOMIC_RELAXED, __ATOMIC_RELAXED),
                                 1))
                return publish(ep, s, pos, mask, st, src, dst, type, value, payload);
        }
    }
    return enqueue_slow(src, dst, type, value, payload);
}

// Calls listener `i` of endpoint `ep` with `e` if it matches, through the
// guard (a listener of another thread, whose end may remove it meanwhile).
__attribute__((noinline)) void call_guarded(endpoint *ep, int i, md_event *e)
{
    listener *l = &ep->listeners[i];
    const uint64_t tag = __atomic_load_n(&l->tag, __ATOMIC_ACQUIRE);
    if (tag == 0 || !guard_enter(&ep->guard, &ep->lock, i, &l->tag, tag))
        return;
    // Read only once entered: the entry cannot change under the call.
    if (l->kind == e->kind && (l->event_id == 0 || l->event_id == e->event_id))
        l->cb(e);
    guard_leave(&ep->guard, &ep->lock);
}

// Hands the message in slot `s` of endpoint `ep` to its listeners, then to
// the control protocol, frees what payload is left and gives the slot back
// to the senders. Out of line, so that the pass keeps only its position in
// registers across the calls and this keeps only the message.
//
// A listener that the delivering thread registered itself is called
// without the guard: listeners are removed only by the thread end of the
// thread that registered them, on that thread, which is not delivering
// then, so nobody can be waiting for the call. If `owner` names this thread
// (tokens are never reused, and only the registering thread stores its
// own), the entry is live and stays so for the call, and its fields are
// this thread's own earlier writes.
__attribute__((noinline)) void deliver(endpoint *ep, slot *s)
{
    const uint64_t tok = gen_tls_self.token;
    md_message *const m = &s->msg;
    const uint32_t type = m->type;
    if (__builtin_expect(s->stamp != (__atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) & ~kOpen), 0)) {
        if (type != kSystemType)
            free_payload(type, m->payload);  // sent to an ended thread
    } else {
        md_event e;
        e.md_priv = nullptr;
        e.md_seq = 0;
        e.md_res = 0;
        if (__builtin_expect(type == kSystemType, 0)) {
            e.kind = MD_EVENT_SYSTEM;
            e.event_id = m->value;
            e.msg = nullptr;
        } else {
            e.kind = MD_EVENT_MESSAGE;
            e.event_id = type;
            e.msg = m;
        }
        const int hi = __atomic_load_n(&ep->listener_hi, __ATOMIC_ACQUIRE);
        for (int i = 0; i < hi; ++i) {
            listener *l = &ep->listeners[i];
            if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == tok) {
                if (l->kind == e.kind && (l->event_id == 0 || l->event_id == e.event_id))
                    l->cb(&e);
                continue;
            }
            call_guarded(ep, i, &e);
        }
        if (type == MD_MSG_CONTROL && ep->id != 0)
            svc_handle_message((int)ep->id, m);
        if (type != kSystemType && m->payload)
            free_payload(type, m->payload);
    }
    // The slot is free for the sender of the position one lap on. Only the
    // consumer moves a published slot on, so its turn is still ours to read.
    __atomic_store_n(&s->turn, __atomic_load_n(&s->turn, __ATOMIC_RELAXED) + ep->mask,
                     __ATOMIC_RELEASE);
}

// A pass of loop id with the endpoint's eventfd readable: delivers what is
// queued, in order, in place, and arms the wake-up once the ring is empty.
// The eventfd is watched edge-triggered and never read: every write makes a
// new edge, so there is nothing to reset (its counter cannot reach its limit
// of 2^64 - 2 in the life of a process). A pass takes at most one ring's
// worth, so that senders that never stop cannot keep the loop from its
// other work.
void drain_cb(int, uint32_t, void *arg)
{
    endpoint *const ep = (endpoint *)arg;
    if (__atomic_exchange_n(&ep->consuming, 1, __ATOMIC_ACQUIRE))
        return;  // a flush has the ring; it wakes the loop when done
    if (__builtin_expect(__atomic_load_n(&ep->overflow_reported, __ATOMIC_RELAXED), 0))
        __atomic_store_n(&ep->overflow_reported, 0, __ATOMIC_RELAXED);
    // The position lives in ep->head (only the holder of `consuming` moves
    // it), so that only the endpoint and the budget are kept across the
    // deliveries.
    uint32_t budget = ep->mask + 1;  // one ring's worth
    for (;;) {
        const uint32_t h = ep->head;
        const uint32_t mask = ep->mask;
        slot *s = &ep->slots[h & mask];
        const uint32_t full = (h & ~mask) + 1;  // turn of a published message (see slot)
        if (__atomic_load_n(&s->turn, __ATOMIC_ACQUIRE) != full) {
            // Looks empty: arm, then look once more (see publish).
            __atomic_store_n(&ep->armed, 1, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&s->turn, __ATOMIC_SEQ_CST) != full)
                break;
            // A message came in between: take the wake-up back (if a sender
            // took it first, the next pass finds the ring empty; harmless)
            // and go on.
            __atomic_store_n(&ep->armed, 0, __ATOMIC_RELAXED);
        }
        ep->head = h + 1;
        deliver(ep, s);
        if (__builtin_expect(--budget == 0, 0)) {
            // A whole ring in one pass and maybe more waiting: come back
            // next pass.
            wake(ep);
            break;
        }
    }
    __atomic_store_n(&ep->consuming, 0, __ATOMIC_RELEASE);
}

// Ring position `pos` holds a published message.
inline bool published(const endpoint *ep, uint32_t pos)
{
    return __atomic_load_n(&ep->slots[pos & ep->mask].turn, __ATOMIC_ACQUIRE) == lap(ep, pos) + 1;
}

// Gives the slot of position `pos` back to the senders.
inline void release_slot(endpoint *ep, uint32_t pos)
{
    __atomic_store_n(&ep->slots[pos & ep->mask].turn, lap(ep, pos) + ep->mask + 1,
                     __ATOMIC_RELEASE);
}

// With the endpoint's lock held, after its epoch moved on: drops the
// messages at the front that belong to an earlier epoch and frees their
// payloads. Messages of the current epoch (endpoint 0, or a thread created
// and not started yet) stay for the coming thread. If a pass holds the
// consumer side, that pass drops them itself (it checks every stamp).
void flush_stale_locked(endpoint *ep)
{
    if (__atomic_exchange_n(&ep->consuming, 1, __ATOMIC_ACQUIRE))
        return;
    const uint32_t epoch = __atomic_load_n(&ep->state, __ATOMIC_RELAXED) & ~kOpen;
    uint32_t h = ep->head;
    while (published(ep, h)) {
        slot *s = &ep->slots[h & ep->mask];
        if (s->stamp == epoch)
            break;
        if (s->msg.type != kSystemType)
            free_payload(s->msg.type, s->msg.payload);
        release_slot(ep, h);
        ++h;
    }
    ep->head = h;
    __atomic_store_n(&ep->consuming, 0, __ATOMIC_RELEASE);
    // A pass that met the flush returned without arming: make sure one
    // more pass comes (it finds the ring empty at worst).
    wake(ep);
}

}  // namespace

extern "C" void md_thread_end(int gen_id, uint64_t token)
{
    svc_thread_end(gen_id, token);
    if (!__atomic_load_n(&inited, __ATOMIC_ACQUIRE))
        return;  // the module was never used
    for (int i = 0; i < MD_MAX_IDS; ++i) {
        endpoint *ep = &eps[i];
        pthread_mutex_lock(&ep->lock);
        int hi = ep->listener_hi;
        for (int k = 0; k < hi; ++k) {
            listener *l = &ep->listeners[k];
            if (l->in_use && l->owner == token) {
                guard_remove_locked(&ep->guard, &ep->lock, k, &l->tag, gen_dispatching() == i);
                l->in_use = false;
                l->cb = nullptr;
                __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
            }
        }
        while (hi > 0 && !ep->listeners[hi - 1].in_use)
            --hi;
        __atomic_store_n(&ep->listener_hi, hi, __ATOMIC_RELEASE);
        if (ep->owner == token) {
            // Closed, in a new epoch: nothing sent to this thread is
            // delivered to another one.
            ep->owner = 0;
            const uint32_t st = __atomic_load_n(&ep->state, __ATOMIC_RELAXED);
            __atomic_store_n(&ep->state, ((st & ~kOpen) + kEpochStep) | (i == 0 ? kOpen : 0),
                             __ATOMIC_RELEASE);
            if (ep->slots)
                flush_stale_locked(ep);
        }
        pthread_mutex_unlock(&ep->lock);
    }
}

extern "C" int md_init(int id)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0)
        return -1;
    uint64_t tok = gen_enter(id);
    pthread_mutex_lock(&ep->lock);
    if (ep->owner != tok) {
        const uint32_t st = __atomic_load_n(&ep->state, __ATOMIC_RELAXED);
        if (ep->owner != 0) {
            // Messages queued for another live thread are not this thread's.
            __atomic_store_n(&ep->state, (st & ~kOpen) + kEpochStep + kOpen, __ATOMIC_RELEASE);
            if (ep->slots)
                flush_stale_locked(ep);
        } else {
            // With no owner, the queue holds only what was sent since this
            // thread's creation (or, for endpoint 0, since process start).
            __atomic_store_n(&ep->state, st | kOpen, __ATOMIC_RELEASE);
        }
        ep->owner = tok;
    }
    pthread_mutex_unlock(&ep->lock);
    return 0;
}

extern "C" int md_do_listen_init_cb(int id)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0 || ep->wakefd < 0)
        return -1;
    if (evloop_own_fd_add(id, ep->wakefd, EPOLLIN | EPOLLET, drain_cb, ep) < 0) {
        if (errno == EEXIST)
            return 0;  // already hooked
        Dbgf(log_handle(), id, 0, "md: cannot hook endpoint %d into its loop: %s", id,
             strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int md_listen_table_register(int id, uint32_t kind, uint32_t event_id, md_event_cb cb)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0 || !cb)
        return -1;
    uint64_t owner = gen_thread_token();
    if (owner == 0)
        owner = gen_enter(-1);
    pthread_mutex_lock(&ep->lock);
    int free_idx = -1;
    for (int i = 0; i < kListeners; ++i) {
        listener *l = &ep->listeners[i];
        if (!l->in_use) {
            if (free_idx < 0)
                free_idx = i;
            continue;
        }
        if (l->cb == cb && l->kind == kind && l->event_id == event_id && l->owner == owner) {
            pthread_mutex_unlock(&ep->lock);
            return 0;  // the same registration again
        }
    }
    if (free_idx < 0) {
        pthread_mutex_unlock(&ep->lock);
        Dbgf(log_handle(), id, 0, "md: listener table of endpoint %d is full", id);
        return -1;
    }
    listener *l = &ep->listeners[free_idx];
    l->in_use = true;
    l->kind = kind;
    l->event_id = event_id;
    l->cb = cb;
    __atomic_store_n(&l->owner, owner, __ATOMIC_RELAXED);
    __atomic_store_n(&l->tag, ++ep->listener_seq, __ATOMIC_SEQ_CST);
    if (free_idx >= ep->listener_hi)
        __atomic_store_n(&ep->listener_hi, free_idx + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ep->lock);
    return 0;
}

extern "C" int md_send_msg(uint32_t src, uint32_t dst, uint32_t type, uint32_t value,
                           void *payload)
{
    if (type == kSystemType) {
        free(payload);
        return -1;
    }
    return enqueue(src, dst, type, value, payload);
}

extern "C" int md_send_ctrl_msg_to_service(uint32_t src, uint32_t dst, uint32_t code)
{
    return enqueue(src, dst, MD_MSG_CONTROL, code, nullptr);
}

extern "C" int md_send_ctrl_msg_to_all_service(uint32_t code)
{
    svc_before_broadcast(code);
    int n = 0;
    for (uint32_t dst = 1; dst < MD_MAX_IDS; ++dst)
        if (enqueue(0, dst, MD_MSG_CONTROL, code, nullptr) == 0)
            ++n;
    return n;
}

extern "C" int md_send_driver_msg(uint32_t src, uint32_t value, void *payload)
{
    return enqueue(src, 0, MD_MSG_DRIVER, value, payload);
}

extern "C" uint32_t md_msg_get_src_service(const md_message *m)
{
    return m ? m->md_src : 0xffffffffu;
}

extern "C" int md_raise_terminate(void)
{
    return enqueue(0, 0, kSystemType, MD_SYSTEM_TERMINATE, nullptr);
}

extern "C" void *md_payload_alloc(size_t len)
{
    if (len > (size_t)-1 - sizeof(md_payload_hdr))
        return nullptr;
    void *block = nullptr;
    if (posix_memalign(&block, alignof(md_payload_hdr), sizeof(md_payload_hdr) + len) != 0)
        return nullptr;
    md_payload_hdr *h = static_cast<md_payload_hdr *>(block);
    h->len = len;
    return h + 1;
}

extern "C" size_t md_payload_len(const void *payload)
{
    return payload ? ((const md_payload_hdr *)payload - 1)->len : 0;
}

extern "C" void md_payload_free(void *payload)
{
    if (payload)
        free((md_payload_hdr *)payload - 1);
}
