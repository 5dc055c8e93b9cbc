// Message module: one endpoint per service id 0..5.
//
// An endpoint is a ring of message records under a mutex plus an eventfd
// that the first message of a batch makes readable; md_do_listen_init_cb(id)
// watches that eventfd on loop id, whose pass claims everything queued in one
// go and hands every message, in place, to the endpoint's listeners (and to
// the service side of the control protocol, svc.cc). The sender wakes the
// consumer only when nothing unclaimed was waiting; records live in the ring,
// so no message allocates and the consumer reads them in address order.
// The ring's indices go back to 0 whenever it is empty, so a quiet endpoint
// touches only the first page of it.
//
// Acceptance (all decided under the endpoint's lock, so it cannot race with
// a thread's start or end):
//   endpoint 0      always (from process start);
//   endpoints 1..5  while the thread that called md_init(id) lives; with no
//                   such thread, only when a thread of id was created and has
//                   not started yet (bit id of created set, exited[id] 0), so
//                   that a CTRL_START sent right after the creation reaches it.
// What is not accepted is dropped and its payload freed. When the endpoint's
// thread ends (gen.h exit hook) its queue is flushed, payloads freed, and the
// listeners it registered on any endpoint are dropped.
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

constexpr int kListeners = 16;            // per endpoint
constexpr uint32_t kRing = 16384;         // messages waiting per endpoint (640 KiB, lazily touched)
constexpr uint32_t kSystemType = 0xffffffffu;  // internal: a system event in the queue

struct listener {
    uint64_t tag;       // atomic; 0 = free or removed
    bool in_use;        // under lock
    uint32_t kind;
    uint32_t event_id;
    md_event_cb cb;
    uint64_t owner;     // generation token of the registering thread
};

// Producers touch only the first group; the consumer's per-message state
// (the guard, the listener table) sits on cache lines of its own, so that
// senders and the dispatching thread do not bounce one line between them.
struct endpoint {
    alignas(64) pthread_mutex_t lock;
    md_message *ring;         // kRing records
    uint32_t wr;              // under lock: next free index (not wrapped)
    uint32_t claimed;         // under lock: first index no pass has taken yet
    uint32_t done;            // atomic: first index still in use by the consumer
    bool overflow_reported;
    uint64_t owner;           // atomic: token of the thread that called md_init(id)
    int wakefd;

    alignas(64) cb_guard guard;
    int listener_hi;          // atomic: entries in use are below this index
    uint64_t listener_seq;    // under lock
    listener listeners[kListeners];
};

endpoint eps[MD_MAX_IDS];
pthread_once_t init_once = PTHREAD_ONCE_INIT;
int inited;  // atomic: init_all has run
__attribute__((tls_model("initial-exec"))) thread_local int tls_draining = -1;  // endpoint whose pass this thread is running

dbg_module *log_handle() { return dbgModuleFind(0, "md"); }

void thread_end(int id, uint64_t token) { md_thread_end(id, token); }

void init_all()
{
    for (int i = 0; i < MD_MAX_IDS; ++i) {
        endpoint *ep = &eps[i];
        pthread_mutex_init(&ep->lock, nullptr);
        guard_init(&ep->guard);
        ep->ring = (md_message *)calloc(kRing, sizeof(md_message));
        ep->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!ep->ring)
            Dbgf(log_handle(), 0, 0, "md: no memory for endpoint %d", i);
        if (ep->wakefd < 0)
            Dbgf(log_handle(), 0, 0, "md: eventfd for endpoint %d: %s", i, strerror(errno));
    }
    gen_on_thread_exit(thread_end);
    __atomic_store_n(&inited, 1, __ATOMIC_RELEASE);
}

endpoint *ep_get(uint32_t id)
{
    if (id >= MD_MAX_IDS)
        return nullptr;
    pthread_once(&init_once, init_all);
    return &eps[id];
}

struct md_payload_hdr {
    size_t len;
    size_t reserved;  // keeps the buffer 16-byte aligned
};

void free_payload(uint32_t type, void *payload)
{
    if (!payload)
        return;
    if (type == MD_MSG_DRIVER)
        md_payload_free(payload);
    else
        free(payload);
}

bool accepts_locked(endpoint *ep, uint32_t dst)
{
    if (dst == 0)
        return true;
    if (__atomic_load_n(&ep->owner, __ATOMIC_ACQUIRE) != 0)
        return true;
    return (wc_created_get() & (1u << dst)) != 0 && wc_exited_get(dst) == 0;
}

// Takes the unclaimed messages out of the queue (lock held) and frees their
// payloads: used when the endpoint's thread changes or ends.
void flush_locked(endpoint *ep)
{
    for (uint32_t i = ep->claimed; i != ep->wr; ++i) {
        md_message *m = &ep->ring[i & (kRing - 1)];
        if (m->type != kSystemType)
            free_payload(m->type, m->payload);
        m->payload = nullptr;
    }
    ep->wr = ep->claimed;
}

int enqueue(uint32_t src, uint32_t dst, uint32_t type, uint32_t value, void *payload)
{
    endpoint *ep = ep_get(dst);
    if (!ep || !ep->ring) {
        free_payload(type, payload);
        return -1;
    }
    pthread_mutex_lock(&ep->lock);
    const char *refused = nullptr;
    bool report = true;
    if (!accepts_locked(ep, dst)) {
        refused = "has no thread";
        report = false;
    } else if (ep->wr - __atomic_load_n(&ep->done, __ATOMIC_ACQUIRE) >= kRing) {
        refused = "queue is full";
        report = !ep->overflow_reported;
        ep->overflow_reported = true;
    }
    if (refused) {
        pthread_mutex_unlock(&ep->lock);
        Dbgf(log_handle(), 0, report ? 0 : 3, "md: endpoint %u %s, message %u/%u from %u dropped",
             dst, refused, type, value, src);
        free_payload(type, payload);
        return -1;
    }
    md_message *m = &ep->ring[ep->wr & (kRing - 1)];
    m->md_next = nullptr;
    m->type = type;
    m->value = value;
    m->md_src = src;
    m->md_dst = dst;
    m->payload = payload;
    bool was_empty = ep->wr == ep->claimed;
    ++ep->wr;
    pthread_mutex_unlock(&ep->lock);
    if (was_empty) {
        // Only the first message of a batch wakes the consumer: it claims
        // the whole queue in one pass.
        uint64_t one = 1;
        ssize_t w = write(ep->wakefd, &one, sizeof one);
        (void)w;
    }
    return 0;
}

bool listener_matches(const listener *l, const md_event *e)
{
    return l->kind == e->kind && (l->event_id == 0 || l->event_id == e->event_id);
}

void deliver(endpoint *ep, uint32_t id, md_message *m)
{
    md_event e;
    memset(&e, 0, sizeof e);
    if (m->type == kSystemType) {
        e.kind = MD_EVENT_SYSTEM;
        e.event_id = m->value;
        e.msg = nullptr;
    } else {
        e.kind = MD_EVENT_MESSAGE;
        e.event_id = m->type;
        e.msg = m;
    }
    int hi = __atomic_load_n(&ep->listener_hi, __ATOMIC_ACQUIRE);
    for (int i = 0; i < hi; ++i) {
        listener *l = &ep->listeners[i];
        uint64_t tag = __atomic_load_n(&l->tag, __ATOMIC_ACQUIRE);
        if (tag == 0)
            continue;
        if (!guard_enter(&ep->guard, &ep->lock, i, &l->tag, tag))
            continue;
        bool match = listener_matches(l, &e);
        md_event_cb cb = l->cb;
        if (match)
            cb(&e);
        guard_leave(&ep->guard, &ep->lock);
    }
    if (id >= 1 && m->type == MD_MSG_CONTROL)
        svc_handle_message((int)id, m);
    if (m->type != kSystemType && m->payload) {
        free_payload(m->type, m->payload);
        m->payload = nullptr;
    }
}

// A pass of loop id with the endpoint's eventfd readable: claims what is
// queued and delivers it in order, in place.
void drain_cb(int fd, uint32_t, void *arg)
{
    endpoint *ep = (endpoint *)arg;
    uint32_t id = (uint32_t)(ep - eps);
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
    pthread_mutex_lock(&ep->lock);
    if (ep->claimed == ep->wr) {
        // Everything delivered: restart at the front of the ring.
        ep->claimed = ep->wr = 0;
        __atomic_store_n(&ep->done, 0, __ATOMIC_RELEASE);
    }
    uint32_t start = ep->claimed;
    uint32_t end = ep->wr;
    ep->claimed = end;
    ep->overflow_reported = false;
    pthread_mutex_unlock(&ep->lock);
    if (start == end)
        return;
    tls_draining = (int)id;
    for (uint32_t i = start; i != end; ++i)
        deliver(ep, id, &ep->ring[i & (kRing - 1)]);
    tls_draining = -1;
    // The records are free for producers from here on (no second lock).
    __atomic_store_n(&ep->done, end, __ATOMIC_RELEASE);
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
                guard_remove_locked(&ep->guard, &ep->lock, k, &l->tag, tls_draining == i);
                l->in_use = false;
                l->cb = nullptr;
                l->owner = 0;
            }
        }
        while (hi > 0 && !ep->listeners[hi - 1].in_use)
            --hi;
        __atomic_store_n(&ep->listener_hi, hi, __ATOMIC_RELEASE);
        if (__atomic_load_n(&ep->owner, __ATOMIC_ACQUIRE) == token) {
            __atomic_store_n(&ep->owner, 0, __ATOMIC_RELEASE);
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
    uint64_t old = __atomic_load_n(&ep->owner, __ATOMIC_ACQUIRE);
    if (old != tok) {
        // Messages queued for another live thread are not this thread's.
        // With no owner, the queue holds only what was sent since this
        // thread's creation (or, for endpoint 0, since process start).
        if (old != 0)
            flush_locked(ep);
        __atomic_store_n(&ep->owner, tok, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&ep->lock);
    return 0;
}

extern "C" int md_do_listen_init_cb(int id)
{
    endpoint *ep = ep_get((uint32_t)id);
    if (!ep || id < 0 || ep->wakefd < 0)
        return -1;
    if (evloopFdAdd(id, ep->wakefd, EPOLLIN, drain_cb, ep) < 0) {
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
    l->owner = owner;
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
    md_payload_hdr *h = (md_payload_hdr *)malloc(sizeof *h + len);
    if (!h)
        return nullptr;
    h->len = len;
    h->reserved = 0;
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
