// SPDX-License-Identifier: MIT
// Event loop: one epoll instance per service id, created on first use.
//
// Thread safety: registrations and removals may be made on any loop from any
// thread; a loop is run (evloopOnce) by one thread at a time.
//
// Removal versus dispatch (guard.h): once a removal has returned, no callback
// of that registration runs again, even when the removal comes from another
// thread in the middle of a pass (a plug-in about to be unloaded). Events
// carry a tag (sequence number and slot) so that an event of a removed
// registration is never taken for a later one in the same slot.
#include "platform/evloop.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "dbg_internal.h"
#include "gen.h"
#include "guard.h"
#include "internal.h"
#include "platform/dbg.h"
#include "lazy_table.h"

namespace {

constexpr int MAX_REGS = 256;  // registrations per loop
constexpr int BATCH = 32;      // events taken per epoll_wait
constexpr uint64_t WAKE_TAG = ~0ull;

// REG_OWN: a watch the runtime keeps for itself (the message module's
// wake-up, evloop_own_fd_add). evloopFdDel and evloopFdMod do not see it;
// only its owner's thread end removes it.
enum reg_kind : uint8_t { REG_FD = 1, REG_TIMER = 2, REG_OWN = 3 };

// A free slot is all zero and its fields mean nothing: every reader checks
// in_use or the tag first. So a loop's table is never written ahead of use,
// and its pages become resident only as registrations reach them (slots are
// taken lowest first).
struct reg {
    uint64_t tag;  // atomic; 0 = not dispatchable
    bool in_use;   // under loop lock
    reg_kind kind;
    bool oneshot;
    int fd;
    int handle;      // timer handle
    uint64_t owner;  // generation token of the registering thread
    evloop_fd_cb fd_cb;
    evloop_timer_cb timer_cb;
    void *arg;
};

// One cache line or more per loop: each loop's thread writes its guard on
// every callback, and the loops' records lie side by side.
struct alignas(64) loop {
    int ready;  // atomic; set once epfd/wakefd exist
    pthread_mutex_t lock;
    cb_guard guard;
    int epfd;
    int wakefd;
    uint64_t owner;    // atomic: token of the thread running the loop
    uint64_t aborted;  // atomic: token of the generation that was aborted
    uint64_t seq;      // under lock
};

PLAT_LAZY_TABLE loop loops[EVLOOP_MAX_IDS];

// The registrations of all loops, slot by slot: slot i of every loop lies
// next to slot i of the others, so the few low slots each loop uses share a
// page or two instead of taking a page in every loop's own table.
PLAT_LAZY_TABLE reg regs[MAX_REGS][EVLOOP_MAX_IDS];

reg *slot_of(loop *L, int i) { return &regs[i][L - loops]; }

pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
int hook_added;  // atomic

dbg_module *log_handle() { return dbgModuleFind(0, "evloop"); }

void thread_end(int id, uint64_t token);

// First use of loop `id`: creates its epoll instance and wake-up eventfd.
loop *create_loop(int id)
{
    loop *L = &loops[id];
    pthread_mutex_lock(&create_lock);
    if (!__atomic_load_n(&hook_added, __ATOMIC_RELAXED)) {
        gen_on_thread_exit(thread_end);
        __atomic_store_n(&hook_added, 1, __ATOMIC_RELAXED);
    }
    if (!L->ready) {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        int wk = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = WAKE_TAG;
        if (ep < 0 || wk < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wk, &ev) < 0) {
            int e = errno;
            Dbgf(log_handle(), 0, 0, "evloop: cannot create loop %d: %s", id, strerror(e));
            if (ep >= 0)
                close(ep);
            if (wk >= 0)
                close(wk);
            pthread_mutex_unlock(&create_lock);
            errno = e;
            return nullptr;
        }
        pthread_mutex_init(&L->lock, nullptr);
        guard_init(&L->guard);
        L->epfd = ep;
        L->wakefd = wk;
        __atomic_store_n(&L->ready, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&create_lock);
    return L;
}

loop *get_loop(int id)
{
    if ((unsigned)id >= EVLOOP_MAX_IDS)
        return nullptr;
    loop *L = &loops[id];
    if (__atomic_load_n(&L->ready, __ATOMIC_ACQUIRE))
        return L;
    return create_loop(id);
}

// Owner of the registration whose callback this thread runs (dispatch_one),
// 0 outside one. What a callback registers belongs to the owner of that
// callback, not to the thread that happens to run it: a plug-in's timer on
// loop 0 that adds another timer there would otherwise leave the second one
// to the main thread, and it would call into the plug-in after its unload.
__thread uint64_t adopt_owner __attribute__((tls_model("initial-exec")));

uint64_t caller_token()
{
    if (adopt_owner)
        return adopt_owner;
    uint64_t t = gen_thread_token();
    return t ? t : gen_enter(-1);
}

// The calling thread becomes the one running loop `id`. A new runner starts
// without the abort of an earlier one: `aborted` names the old token.
// Returns the caller's token.
uint64_t claim(loop *L, int id)
{
    uint64_t tok = gen_enter(id);
    if (__atomic_load_n(&L->owner, __ATOMIC_ACQUIRE) != tok)
        __atomic_store_n(&L->owner, tok, __ATOMIC_RELEASE);
    return tok;
}

void wake(loop *L)
{
    uint64_t one = 1;
    // EAGAIN means the counter is non-zero already: a wake-up is pending.
    ssize_t w = write(L->wakefd, &one, sizeof one);
    (void)w;
}

// Takes a free slot under the lock; -1 when the table is full.
int alloc_slot(loop *L)
{
    for (int i = 0; i < MAX_REGS; ++i)
        if (!slot_of(L, i)->in_use)
            return i;
    return -1;
}

// A registration's tag: a sequence number never reused, and the slot in the
// low bits. Never 0 and never WAKE_TAG (the sequence would have to reach
// 2^48).
uint64_t next_tag(loop *L, int idx, uint64_t *seq_out)
{
    uint64_t s = ++L->seq;
    if ((s & 0x7fffff) == 0)
        s = ++L->seq;
    *seq_out = s;
    return (s << 16) | (uint64_t)idx;
}

// Removes slot `idx` with the loop lock held; returns the fd to close
// (timers own theirs) or -1. Waits for a running callback of the slot unless
// the caller is that callback.
int remove_locked(loop *L, int id, int idx)
{
    reg *r = slot_of(L, idx);
    epoll_ctl(L->epfd, EPOLL_CTL_DEL, r->fd, nullptr);
    guard_remove_locked(&L->guard, &L->lock, idx, &r->tag, gen_dispatching() == id);
    int to_close = r->kind == REG_TIMER ? r->fd : -1;
    r->in_use = false;
    r->fd = -1;
    r->fd_cb = nullptr;
    r->timer_cb = nullptr;
    r->arg = nullptr;
    r->owner = 0;
    r->handle = 0;
    return to_close;
}

bool aborted(loop *L)
{
    uint64_t a = __atomic_load_n(&L->aborted, __ATOMIC_ACQUIRE);
    return a != 0 && a == __atomic_load_n(&L->owner, __ATOMIC_ACQUIRE);
}

// Removes every registration of `token` on every loop; returns how many.
int sweep(uint64_t token)
{
    int removed = 0;
    for (int id = 0; id < EVLOOP_MAX_IDS; ++id) {
        loop *L = &loops[id];
        if (!__atomic_load_n(&L->ready, __ATOMIC_ACQUIRE))
            continue;
        int to_close[MAX_REGS];
        int n = 0;
        pthread_mutex_lock(&L->lock);
        for (int i = 0; i < MAX_REGS; ++i) {
            const reg *r = slot_of(L, i);
            if (r->in_use && r->owner == token) {
                int fd = remove_locked(L, id, i);
                ++removed;
                if (fd >= 0)
                    to_close[n++] = fd;
            }
        }
        uint64_t expect = token;
        __atomic_compare_exchange_n(&L->owner, &expect, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
        pthread_mutex_unlock(&L->lock);
        for (int i = 0; i < n; ++i)
            close(to_close[i]);
    }
    return removed;
}

// A callback of `token` still running on another loop while the sweep
// passes may register once more in its name (each removal waits for its
// running callback): sweep again until nothing of it is left.
void thread_end(int, uint64_t token)
{
    while (sweep(token) != 0) {
    }
}

// The slot index is the tag's low bits (see next_tag); masking keeps any
// value inside the table, and the guard compares the whole tag, so an event
// whose registration is gone, or any other value, runs nothing.
void dispatch_one(loop *L, int id, uint64_t tag, uint32_t events)
{
    static_assert((MAX_REGS & (MAX_REGS - 1)) == 0, "table size is a power of two");
    const int idx = (int)(tag & (MAX_REGS - 1));
    reg *r = slot_of(L, idx);
    if (!guard_enter(&L->guard, &L->lock, idx, &r->tag, tag))
        return;  // removed since epoll_wait returned
    // The slot cannot change while the guard holds it.
    const uint64_t outer = adopt_owner;
    adopt_owner = r->owner;
    if (r->kind != REG_TIMER) {
        r->fd_cb(r->fd, events, r->arg);
    } else {
        void *arg = r->arg;
        int fd = r->fd;
        uint64_t expirations;
        evloop_timer_cb cb = r->timer_cb;
        if (read(fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
            cb(arg);
            // A one-shot timer fires once (its timerfd is not re-armed). It is
            // removed after its callback, not before: until then a thread
            // end that removes its owner's registrations finds it and waits
            // for the call, so none of its code runs after the owner's
            // teardown (and a plug-in's unload).
            if (r->oneshot) {
                pthread_mutex_lock(&L->lock);
                int c = -1;
                if (__atomic_load_n(&r->tag, __ATOMIC_SEQ_CST) == tag)
                    c = remove_locked(L, id, idx);
                pthread_mutex_unlock(&L->lock);
                if (c >= 0)
                    close(c);
            }
        }
    }
    adopt_owner = outer;
    guard_leave(&L->guard, &L->lock);
}

int find_locked(loop *L, int fd, reg_kind kind)
{
    for (int i = 0; i < MAX_REGS; ++i) {
        const reg *r = slot_of(L, i);
        if (r->in_use && r->kind == kind && r->fd == fd)
            return i;
    }
    return -1;
}

// Watches of the caller (evloopFdAdd) and of the runtime (REG_OWN).
int fd_add(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg, reg_kind kind)
{
    loop *L = get_loop(id);
    if (!L || fd < 0 || !cb) {
        errno = EINVAL;
        return -1;
    }
    uint64_t owner = caller_token();
    pthread_mutex_lock(&L->lock);
    if (find_locked(L, fd, kind) >= 0) {
        pthread_mutex_unlock(&L->lock);
        errno = EEXIST;
        return -1;
    }
    int idx = alloc_slot(L);
    if (idx < 0) {
        pthread_mutex_unlock(&L->lock);
        Dbgf(log_handle(), id, 0, "evloop: loop %d has no room for fd %d", id, fd);
        errno = ENOSPC;
        return -1;
    }
    reg *r = slot_of(L, idx);
    uint64_t seq;
    uint64_t tag = next_tag(L, idx, &seq);
    r->in_use = true;
    r->kind = kind;
    r->oneshot = false;
    r->fd = fd;
    r->handle = 0;
    r->owner = owner;
    r->fd_cb = cb;
    r->timer_cb = nullptr;
    r->arg = arg;
    __atomic_store_n(&r->tag, tag, __ATOMIC_SEQ_CST);
    epoll_event ev = {};
    ev.events = events;
    ev.data.u64 = tag;
    if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int e = errno;
        remove_locked(L, id, idx);
        pthread_mutex_unlock(&L->lock);
        errno = e;
        return -1;
    }
    pthread_mutex_unlock(&L->lock);
    return 0;
}

}  // namespace

extern "C" int evloop_own_fd_add(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg)
{
    return fd_add(id, fd, events, cb, arg, REG_OWN);
}

extern "C" int evloopRunPrepare(int id)
{
    loop *L = get_loop(id);
    if (!L)
        return -1;
    (void)claim(L, id);
    if (id >= 1 && id < EVLOOP_MAX_IDS)
        svc_loop_ready(id);
    // The main loop starts once the program has added its own menus: the
    // log's menu comes after them.
    if (id == 0)
        dbg_menu_register();
    return 0;
}

extern "C" int evloopIsAbort(int id)
{
    loop *L = get_loop(id);
    if (!L)
        return 1;  // a loop that does not exist must not be run forever
    return aborted(L);
}

extern "C" int evloopAbort(int id)
{
    loop *L = get_loop(id);
    if (!L)
        return -1;
    uint64_t own = __atomic_load_n(&L->owner, __ATOMIC_ACQUIRE);
    if (own == 0) {
        // Nobody runs the loop yet: only the thread of that id may abort it
        // ahead of its first pass; anything else would leak into a thread
        // that starts later.
        if (gen_thread_id() != id)
            return -1;
        claim(L, id);
        own = __atomic_load_n(&L->owner, __ATOMIC_ACQUIRE);
    }
    __atomic_store_n(&L->aborted, own, __ATOMIC_RELEASE);
    wake(L);
    return 0;
}

extern "C" int evloopOnce(int id)
{
    if (gen_dispatching() >= 0)
        return -1;  // no nested passes
    loop *L = get_loop(id);
    if (!L)
        return -1;
    // The loop is ours now, so "aborted in this generation" is one compare.
    const uint64_t tok = claim(L, id);
    if (__atomic_load_n(&L->aborted, __ATOMIC_ACQUIRE) == tok)
        return 0;
    epoll_event evs[BATCH];
    const int n = epoll_wait(L->epfd, evs, BATCH, -1);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        const int e = errno;
        Dbgf(log_handle(), id, 0, "evloop: epoll_wait on loop %d: %s", id, strerror(e));
        errno = e;
        return -1;
    }
    gen_set_dispatching(id);
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == WAKE_TAG) {
            uint64_t v;
            ssize_t r = read(L->wakefd, &v, sizeof v);
            (void)r;
            continue;
        }
        dispatch_one(L, id, evs[i].data.u64, evs[i].events);
    }
    gen_set_dispatching(-1);
    return 0;
}

extern "C" int evloopFdAdd(int id, int fd, uint32_t events, evloop_fd_cb cb, void *arg)
{
    return fd_add(id, fd, events, cb, arg, REG_FD);
}

extern "C" int evloopFdMod(int id, int fd, uint32_t events)
{
    loop *L = get_loop(id);
    if (!L) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&L->lock);
    int idx = find_locked(L, fd, REG_FD);
    int rc = -1;
    if (idx < 0) {
        errno = ENOENT;
    } else {
        epoll_event ev = {};
        ev.events = events;
        ev.data.u64 = slot_of(L, idx)->tag;
        rc = epoll_ctl(L->epfd, EPOLL_CTL_MOD, fd, &ev);
    }
    pthread_mutex_unlock(&L->lock);
    return rc;
}

extern "C" int evloopFdDel(int id, int fd)
{
    loop *L = get_loop(id);
    if (!L) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&L->lock);
    int idx = find_locked(L, fd, REG_FD);
    if (idx >= 0)
        remove_locked(L, id, idx);
    pthread_mutex_unlock(&L->lock);
    if (idx < 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

extern "C" int evloopTimerAdd(int id, uint32_t delay_ms, uint32_t period_ms, evloop_timer_cb cb,
                              void *arg)
{
    loop *L = get_loop(id);
    if (!L || !cb) {
        errno = EINVAL;
        return -1;
    }
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0) {
        Dbgf(log_handle(), id, 0, "evloop: timerfd_create: %s", strerror(errno));
        return -1;
    }
    itimerspec its = {};
    its.it_value.tv_sec = delay_ms / 1000;
    its.it_value.tv_nsec = (long)(delay_ms % 1000) * 1000000L;
    if (delay_ms == 0)
        its.it_value.tv_nsec = 1;  // a zero value would disarm the timer
    its.it_interval.tv_sec = period_ms / 1000;
    its.it_interval.tv_nsec = (long)(period_ms % 1000) * 1000000L;
    uint64_t owner = caller_token();
    pthread_mutex_lock(&L->lock);
    int idx = alloc_slot(L);
    if (idx < 0) {
        pthread_mutex_unlock(&L->lock);
        close(tfd);
        Dbgf(log_handle(), id, 0, "evloop: loop %d has no room for a timer", id);
        errno = ENOSPC;
        return -1;
    }
    reg *r = slot_of(L, idx);
    uint64_t seq;
    uint64_t tag = next_tag(L, idx, &seq);
    r->in_use = true;
    r->kind = REG_TIMER;
    r->oneshot = period_ms == 0;
    r->fd = tfd;
    r->handle = (int)(((seq & 0x7fffff) << 8) | (uint64_t)idx);
    r->owner = owner;
    r->fd_cb = nullptr;
    r->timer_cb = cb;
    r->arg = arg;
    __atomic_store_n(&r->tag, tag, __ATOMIC_SEQ_CST);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    int handle = r->handle;
    if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, tfd, &ev) < 0 ||
        timerfd_settime(tfd, 0, &its, nullptr) < 0) {
        int e = errno;
        int c = remove_locked(L, id, idx);
        pthread_mutex_unlock(&L->lock);
        if (c >= 0)
            close(c);
        Dbgf(log_handle(), id, 0, "evloop: cannot arm timer on loop %d: %s", id, strerror(e));
        errno = e;
        return -1;
    }
    pthread_mutex_unlock(&L->lock);
    return handle;
}

extern "C" int evloopTimerDel(int id, int timer)
{
    loop *L = get_loop(id);
    if (!L || timer <= 0) {
        errno = EINVAL;
        return -1;
    }
    int idx = timer & 0xff;
    int c = -1;
    bool found = false;
    pthread_mutex_lock(&L->lock);
    reg *r = slot_of(L, idx);
    if (r->in_use && r->kind == REG_TIMER && r->handle == timer) {
        found = true;
        c = remove_locked(L, id, idx);
    }
    pthread_mutex_unlock(&L->lock);
    if (c >= 0)
        close(c);
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
