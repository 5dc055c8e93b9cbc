// SPDX-License-Identifier: MIT
// Message module: one endpoint per service id 0..5.
//
// An endpoint is a bounded queue of message records guarded by the
// endpoint's mutex, plus an eventfd that md_do_listen_init_cb(id) watches on
// loop id. A sender takes the lock, decides acceptance, appends the record
// and, when the queue was empty, writes the eventfd after unlocking. A pass
// of loop id reads the eventfd and takes the messages out one at a time,
// each under the lock, and hands each to the listeners without the lock (a
// listener may send, to this endpoint too).
//
// Acceptance, decided under the lock:
//   endpoint 0      always (from process start);
//   endpoints 1..5  while a thread that called md_init(id) lives; with no
//                   such thread only if a thread of id was created and has
//                   not started yet (bit id of created set, exited[id] 0),
//                   so that a CTRL_START sent right after the creation
//                   reaches it.
// When the endpoint's thread ends, or another live thread takes it over with
// md_init(id), the queue is emptied under the same lock, payloads freed: a
// new thread never sees what was sent to an earlier one. What is refused is
// dropped and its payload freed; a full queue drops, and reports once per
// pass.
//
// The listener table changes under the lock and is read by the pass without
// it, through the removal guard (guard.h): once the thread end that removes
// a listener has returned, it never runs again. When a thread ends (gen.h
// exit hook) the listeners it registered on any endpoint are dropped.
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
#include "lazy_table.h"

namespace {

constexpr int LISTENERS = 16;  // per endpoint
// Queue bounds. Endpoint 0 takes every service's reports (the busiest case
// is five services sending every 2 ms, 2500 messages a second): 2048
// records hold 0.8 s of that while the main thread is busy elsewhere. A
// service endpoint gets control messages and the odd message from a peer.
constexpr uint32_t QUEUE0 = 2048;
constexpr uint32_t QUEUE_SERVICE = 256;
constexpr uint32_t SYSTEM_TYPE = 0xffffffffu;     // internal: a system event in the queue
constexpr uint32_t HEARTBEAT_TYPE = 0xfffffffeu;  // internal: the main thread's heartbeat

struct listener {
    uint64_t tag;  // atomic; 0 = free or removed
    bool in_use;   // under lock
    uint32_t kind;
    uint32_t event_id;
    md_event_cb cb;
    uint64_t owner;  // under lock: token of the registering thread
};

struct endpoint {
    pthread_mutex_t lock;  // everything below but the eventfd
    int wakefd;            // atomic; -1 until made (again at the hook if it failed here)
    uint32_t id;
    md_message *ring;  // circular, `size` records
    uint32_t size;
    uint32_t head;  // oldest queued record; 0 whenever the queue is empty
    uint32_t count;
    bool overflow_reported;  // a full queue was reported in this pass
    uint64_t owner;          // token of the thread that called md_init(id), 0 none
    cb_guard guard;
    int listener_hi;  // atomic: entries in use are below this index
    uint64_t listener_seq;
    listener listeners[LISTENERS];
};

// Not a PLAT_LAZY_TABLE: the daemon's six endpoints are all set up at
// start-up, and among the small variables they dirty no pages of their own
// (with the loops' records, evloop.cc: 4 to 8 KiB less Private_Dirty in the
// idle daemon than as lazy tables, 268 KiB against 272-276 in three runs of
// bench/process's procbench_runner).
endpoint eps[MD_MAX_IDS];
pthread_once_t init_once = PTHREAD_ONCE_INIT;

// The queues' records in one zero-initialised static array: its pages become
// resident only as the queues first reach them (an emptied queue starts
// again at its first record, so a queue that never holds more than a few
// messages keeps to its first page instead of going round its whole ring
// in a long run), and it is never freed,
// since platform threads may still send while the process exits. Being
// static, it is also where a leak checker looks: a payload still queued
// when the process ends is held by the module, not lost.
PLAT_LAZY_TABLE md_message records[QUEUE0 + (MD_MAX_IDS - 1) * (size_t)QUEUE_SERVICE];

dbg_module *log_handle() { return dbgModuleFind(0, "md"); }

void thread_end(int id, uint64_t token) { md_thread_end(id, token); }

void init_all()
{
    size_t offset = 0;
    for (int i = 0; i < MD_MAX_IDS; ++i) {
        endpoint *ep = &eps[i];
        pthread_mutex_init(&ep->lock, nullptr);
        guard_init(&ep->guard);
        ep->id = (uint32_t)i;
        ep->size = i == 0 ? QUEUE0 : QUEUE_SERVICE;
        ep->ring = records + offset;
        offset += ep->size;
        ep->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    gen_on_thread_exit(thread_end);
}

endpoint *ep_get(uint32_t id)
{
    if (id >= MD_MAX_IDS)
        return nullptr;
    pthread_once(&init_once, init_all);
    return &eps[id];
}

// 16 bytes on every CPU, and the block itself 16-byte aligned, so the
// buffer after it is: malloc alone aligns to 8 on 32-bit CPUs, where two
// size_t make only 8 bytes.
struct alignas(16) md_payload_hdr {
    size_t len;
};
static_assert(sizeof(md_payload_hdr) == 16, "payload header keeps the buffer 16-byte aligned");

void free_payload(uint32_t type, void *payload)
{
    if (!payload || type == SYSTEM_TYPE || type == HEARTBEAT_TYPE)
        return;
    if (type == MD_MSG_DRIVER)
        md_payload_free(payload);
    else
        free(payload);
}

void wake(endpoint *ep)
{
    uint64_t one = 1;
    // EAGAIN means the counter is non-zero already: a wake-up is pending.
    // Without an eventfd yet the hook that makes it wakes the loop.
    ssize_t w = write(__atomic_load_n(&ep->wakefd, __ATOMIC_ACQUIRE), &one, sizeof one);
    (void)w;
}

// With the lock held: empties the queue, freeing the payloads.
void flush_locked(endpoint *ep)
{
    for (; ep->count > 0; --ep->count) {
        md_message *m = &ep->ring[ep->head];
        free_payload(m->type, m->payload);
        m->payload = nullptr;
        ep->head = (ep->head + 1) % ep->size;
    }
    ep->head = 0;
}

enum class verdict { queued, queued_first, closed, full };

verdict enqueue_locked(endpoint *ep, uint32_t src, uint32_t type, uint32_t value, void *payload)
{
    if (ep->id != 0 && ep->owner == 0 &&
        !((wc_created_get() & (1u << ep->id)) != 0 && wc_exited_get(ep->id) == 0))
        return verdict::closed;
    if (ep->count == ep->size)
        return verdict::full;
    md_message *m = &ep->ring[(ep->head + ep->count) % ep->size];
    m->md_next = nullptr;
    m->type = type;
    m->value = value;
    m->md_src = src;
    m->md_dst = ep->id;
    m->payload = payload;
    return ep->count++ == 0 ? verdict::queued_first : verdict::queued;
}

int enqueue(uint32_t src, uint32_t dst, uint32_t type, uint32_t value, void *payload)
{
    endpoint *ep = ep_get(dst);
    if (!ep) {
        free_payload(type, payload);  // bad id
        return -1;
    }
    pthread_mutex_lock(&ep->lock);
    const verdict v = enqueue_locked(ep, src, type, value, payload);
    const bool first_overflow = v == verdict::full && !ep->overflow_reported;
    if (v == verdict::full)
        ep->overflow_reported = true;
    pthread_mutex_unlock(&ep->lock);
    switch (v) {
    case verdict::queued_first:
        wake(ep);
        return 0;
    case verdict::queued:
        return 0;
    case verdict::closed:
        Dbgf(log_handle(), 0, 3, "md: endpoint %u has no thread, message %u/%u from %u dropped",
             dst, type, value, src);
        break;
    case verdict::full:
        Dbgf(log_handle(), 0, first_overflow ? 0 : 3,
             "md: endpoint %u queue is full, message %u/%u from %u dropped", dst, type, value, src);
        break;
    }
    free_payload(type, payload);
    return -1;
}

// Takes the oldest queued message into `out`; false when there is none.
bool dequeue(endpoint *ep, md_message *out)
{
    pthread_mutex_lock(&ep->lock);
    const bool any = ep->count > 0;
    if (any) {
        md_message *m = &ep->ring[ep->head];
        *out = *m;
        m->payload = nullptr;
        ep->head = (ep->head + 1) % ep->size;
        if (--ep->count == 0)
            ep->head = 0;
    } else {
        ep->overflow_reported = false;
    }
    pthread_mutex_unlock(&ep->lock);
    return any;
}

// Hands message `m` to the endpoint's listeners, then (ids 1..5) to the
// control protocol, and frees what payload is left. A heartbeat is the
// runtime's own: the control protocol answers it, no listener sees it.
void deliver(endpoint *ep, md_message *m)
{
    if (m->type == HEARTBEAT_TYPE) {
        if (ep->id != 0)
            svc_heartbeat((int)ep->id, m->value);
        return;
    }
    md_event e;
    e.md_priv = nullptr;
    e.md_seq = 0;
    e.md_res = 0;
    if (m->type == SYSTEM_TYPE) {
        e.kind = MD_EVENT_SYSTEM;
        e.event_id = m->value;
        e.msg = nullptr;
    } else {
        e.kind = MD_EVENT_MESSAGE;
        e.event_id = m->type;
        e.msg = m;
    }
    const int hi = __atomic_load_n(&ep->listener_hi, __ATOMIC_ACQUIRE);
    for (int i = 0; i < hi; ++i) {
        listener *l = &ep->listeners[i];
        const uint64_t tag = __atomic_load_n(&l->tag, __ATOMIC_ACQUIRE);
        if (tag == 0 || !guard_enter(&ep->guard, &ep->lock, i, &l->tag, tag))
            continue;
        // Read only once entered: the entry cannot change under the call.
        if (l->kind == e.kind && (l->event_id == 0 || l->event_id == e.event_id))
            l->cb(&e);
        guard_leave(&ep->guard, &ep->lock);
    }
    if (m->type == MD_MSG_CONTROL && ep->id != 0)
        svc_handle_message((int)ep->id, m);
    free_payload(m->type, m->payload);
}

// A pass of loop id with the endpoint's eventfd readable: delivers what is
// queued, in order. The eventfd is read first, so a message queued after
// the pass found the queue empty makes it readable again. A pass takes at
// most one queue's worth, so that senders that never stop cannot keep the
// loop from its other work; it wakes the loop again if it stopped there.
void drain_cb(int fd, uint32_t, void *arg)
{
    endpoint *const ep = (endpoint *)arg;
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
    md_message m;
    for (uint32_t n = 0; n < ep->size; ++n) {
        if (!dequeue(ep, &m))
            return;
        deliver(ep, &m);
    }
    wake(ep);
}

}  // namespace

extern "C" void md_thread_end(int gen_id, uint64_t token)
{
    svc_thread_end(gen_id, token);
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
                l->owner = 0;
            }
        }
        while (hi > 0 && !ep->listeners[hi - 1].in_use)
            --hi;
        __atomic_store_n(&ep->listener_hi, hi, __ATOMIC_RELEASE);
        if (ep->owner == token) {
            // Nothing sent to this thread is delivered to another one.
            ep->owner = 0;
            flush_locked(ep);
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
    // With no owner, the queue holds only what was sent since this thread's
    // creation (or, for endpoint 0, since process start): it is this
    // thread's. What was queued for another live thread is not.
    if (ep->owner != 0 && ep->owner != tok)
        flush_locked(ep);
    ep->owner = tok;
    pthread_mutex_unlock(&ep->lock);
    return 0;
}

// The endpoint's eventfd, made now if it could not be at the first use of
// the module (a shortage of descriptors then need not leave the endpoint
// deaf for good); -1 when it cannot be made now either, said at level 0.
// One made late starts readable: what was queued before it is delivered at
// the loop's first pass.
static int wake_fd(endpoint *ep)
{
    int fd = __atomic_load_n(&ep->wakefd, __ATOMIC_ACQUIRE);
    if (fd >= 0)
        return fd;
    int err = 0;
    pthread_mutex_lock(&ep->lock);
    fd = ep->wakefd;
    if (fd < 0) {
        fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            err = errno;
        else
            __atomic_store_n(&ep->wakefd, fd, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&ep->lock);
    if (fd < 0)
        Dbgf(log_handle(), ep->id, 0, "md: eventfd for endpoint %u: %s", ep->id, strerror(err));
    return fd;
}

extern "C" int md_do_listen_init_cb(int id)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0)
        return -1;
    int fd = wake_fd(ep);
    if (fd < 0)
        return -1;
    if (evloop_own_fd_add(id, fd, EPOLLIN, drain_cb, ep) < 0) {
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
    for (int i = 0; i < LISTENERS; ++i) {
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
    l->owner = owner;
    __atomic_store_n(&l->tag, ++ep->listener_seq, __ATOMIC_SEQ_CST);
    if (free_idx >= ep->listener_hi)
        __atomic_store_n(&ep->listener_hi, free_idx + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ep->lock);
    return 0;
}

extern "C" int md_send_msg(uint32_t src, uint32_t dst, uint32_t type, uint32_t value, void *payload)
{
    if (type == SYSTEM_TYPE || type == HEARTBEAT_TYPE) {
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

extern "C" int md_send_heartbeat(int id, uint32_t seq)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id <= 0)
        return -1;
    // Like any message, but a refusal is no news: the thread is gone.
    pthread_mutex_lock(&ep->lock);
    const verdict v = enqueue_locked(ep, 0, HEARTBEAT_TYPE, seq, nullptr);
    pthread_mutex_unlock(&ep->lock);
    if (v == verdict::queued_first)
        wake(ep);
    return v == verdict::queued || v == verdict::queued_first ? 0 : -1;
}

extern "C" uint64_t md_endpoint_owner(int id)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0)
        return 0;
    pthread_mutex_lock(&ep->lock);
    uint64_t owner = ep->owner;
    pthread_mutex_unlock(&ep->lock);
    return owner;
}

extern "C" int md_raise_terminate(void)
{
    return enqueue(0, 0, SYSTEM_TYPE, MD_SYSTEM_TERMINATE, nullptr);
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
