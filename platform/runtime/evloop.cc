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
//
// Timers are not descriptors: each loop keeps its timers in one list sorted
// by expiry, and the nearest expiry is the timeout of its epoll_wait. Adding
// or firing a timer costs no system call on the loop's own thread; from
// another thread, one eventfd write when the new timer is due before the
// loop would wake.
#include "platform/evloop.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "dbg_internal.h"
#include "gen.h"
#include "guard.h"
#include "internal.h"
#include "platform/dbg.h"
#include "platform/fail.h"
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
// taken lowest first). Fields other than the tag change under the loop lock.
struct reg {
    uint64_t tag;    // atomic; 0 = not dispatchable
    uint64_t owner;  // generation token of the registering thread
    uint64_t due;    // timer: next expiry, ns of CLOCK_MONOTONIC
    union {
        evloop_fd_cb fd;
        evloop_timer_cb timer;
    } cb;
    void *arg;
    int fd;              // watch
    int handle;          // timer handle
    uint32_t period_ms;  // timer; 0 = one shot
    int16_t next;        // timer: next slot in the loop's list, -1 last
    bool queued;         // timer: in the list (a one-shot leaves it as it fires)
    bool in_use;
    reg_kind kind;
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
    // Atomic: the expiry the loop's epoll_wait is timed for, NO_TIMEOUT when
    // it waits without one, 0 when the loop does not wait (awake, or woken
    // already). Set by the loop's thread; a thread that adds a timer due
    // earlier reads it under the lock, wakes the loop and clears it.
    uint64_t waits_until;
    int16_t timers;  // first slot of the timer list, -1 none; changed under lock
};

constexpr uint64_t NO_TIMEOUT = ~0ull;

// Not a PLAT_LAZY_TABLE: every loop of the daemon writes its record at
// start-up, and among the small variables the six records share their
// pages instead of dirtying one of their own between two large tables.
loop loops[EVLOOP_MAX_IDS];

// The registrations of all loops, slot by slot: slot i of every loop lies
// next to slot i of the others, so the few low slots each loop uses share a
// page or two instead of taking a page in every loop's own table: 16 to
// 20 KiB less Private_Dirty in the idle daemon with five services than with
// a table per loop (264-268 against 284 KiB; bench/process,
// procbench_runner, three runs alternating).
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
        L->timers = -1;
        __atomic_store_n(&L->ready, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&create_lock);
    return L;
}

// Null with errno set: EINVAL for a bad id, else why the loop could not be
// made (the next use tries again).
loop *get_loop(int id)
{
    if ((unsigned)id >= EVLOOP_MAX_IDS) {
        errno = EINVAL;
        return nullptr;
    }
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

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// A registration's tag: a sequence number never reused, and the slot in the
// low bits. Never 0 and never WAKE_TAG (the sequence would have to reach
// 2^48). The timer handle is made of the same sequence number: never 0.
uint64_t next_tag(loop *L, int idx, int *handle)
{
    uint64_t s = ++L->seq;
    if ((s & 0x7fffff) == 0)
        s = ++L->seq;
    *handle = (int)(((s & 0x7fffff) << 8) | (uint64_t)idx);
    return (s << 16) | (uint64_t)idx;
}

// Fills the lowest free slot with `init` (loop lock held) and publishes its
// tag last, so that a dispatcher that sees the tag sees the rest. Returns
// the slot, or -1 (errno ENOSPC, logged) when the loop has no room.
int take_slot(loop *L, int id, const reg &init)
{
    int idx = 0;
    while (idx < MAX_REGS && slot_of(L, idx)->in_use)
        ++idx;
    if (idx == MAX_REGS) {
        Dbgf(log_handle(), id, 0, "evloop: loop %d has no room for another registration (%d)", id,
             MAX_REGS);
        errno = ENOSPC;
        return -1;
    }
    reg *r = slot_of(L, idx);
    int handle;
    const uint64_t tag = next_tag(L, idx, &handle);
    r->owner = init.owner;
    r->due = init.due;
    r->cb = init.cb;
    r->arg = init.arg;
    r->fd = init.fd;
    r->handle = init.kind == REG_TIMER ? handle : 0;
    r->period_ms = init.period_ms;
    r->next = -1;
    r->queued = false;
    r->in_use = true;
    r->kind = init.kind;
    __atomic_store_n(&r->tag, tag, __ATOMIC_SEQ_CST);
    return idx;
}

// --- the timer list: slots linked by `next`, earliest expiry first; timers
// due at the same time keep the order they were added in.

void queue_timer(loop *L, int idx)
{
    reg *r = slot_of(L, idx);
    int16_t *link = &L->timers;
    while (*link >= 0 && slot_of(L, *link)->due <= r->due)
        link = &slot_of(L, *link)->next;
    r->next = *link;
    __atomic_store_n(link, (int16_t)idx, __ATOMIC_SEQ_CST);  // the head is read unlocked
    r->queued = true;
}

void unqueue_timer(loop *L, int idx)
{
    reg *r = slot_of(L, idx);
    if (!r->queued)
        return;
    int16_t *link = &L->timers;
    while (*link != idx)
        link = &slot_of(L, *link)->next;
    __atomic_store_n(link, r->next, __ATOMIC_SEQ_CST);
    r->next = -1;
    r->queued = false;
}

// The epoll_wait timeout for loop L (lock held): -1 without timers, else
// the milliseconds to the first expiry, rounded up so that the loop never
// wakes before it. Notes what the loop waits for in `waits_until`.
int wait_timeout_locked(loop *L)
{
    uint64_t *until = &L->waits_until;
    if (L->timers < 0)
        return -1;  // waits_until is NO_TIMEOUT already
    const uint64_t due = slot_of(L, L->timers)->due;
    const uint64_t now = now_ns();
    if (due <= now) {
        __atomic_store_n(until, 0, __ATOMIC_RELAXED);
        return 0;
    }
    __atomic_store_n(until, due, __ATOMIC_RELAXED);
    const uint64_t ms = (due - now + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Removes slot `idx` with the loop lock held. Waits for a running callback
// of the slot unless the caller is that callback. A slot that another
// remover is clearing (its tag is 0 already) is left to that remover: this
// one only waits for the running call too, so that neither returns before
// it has ended.
void remove_locked(loop *L, int id, int idx)
{
    reg *r = slot_of(L, idx);
    const bool mine = __atomic_load_n(&r->tag, __ATOMIC_SEQ_CST) != 0;
    if (mine) {
        if (r->kind == REG_TIMER)
            unqueue_timer(L, idx);
        else
            epoll_ctl(L->epfd, EPOLL_CTL_DEL, r->fd, nullptr);
    }
    guard_remove_locked(&L->guard, &L->lock, idx, &r->tag, gen_dispatching() == id);
    if (!mine)
        return;
    r->in_use = false;
    r->fd = -1;
    r->cb = {};
    r->arg = nullptr;
    r->owner = 0;
    r->handle = 0;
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
        pthread_mutex_lock(&L->lock);
        for (int i = 0; i < MAX_REGS; ++i) {
            const reg *r = slot_of(L, i);
            if (r->in_use && r->owner == token) {
                remove_locked(L, id, i);
                ++removed;
            }
        }
        uint64_t expect = token;
        __atomic_compare_exchange_n(&L->owner, &expect, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
        pthread_mutex_unlock(&L->lock);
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

// Runs slot `idx` if it still carries `tag`, in the name of the
// registration's owner. The slot cannot change while the guard holds it.
template <typename Call> void run_guarded(loop *L, int idx, uint64_t tag, Call call)
{
    reg *r = slot_of(L, idx);
    if (!guard_enter(&L->guard, &L->lock, idx, &r->tag, tag))
        return;  // removed since it was found ready
    const uint64_t outer = adopt_owner;
    adopt_owner = r->owner;
    call(r);
    adopt_owner = outer;
    guard_leave(&L->guard, &L->lock);
}

// An fd event. The slot index is the tag's low bits (see next_tag); masking
// keeps any value inside the table, and the guard compares the whole tag,
// so an event whose registration is gone, or any other value, runs nothing.
void dispatch_fd(loop *L, uint64_t tag, uint32_t events)
{
    static_assert((MAX_REGS & (MAX_REGS - 1)) == 0, "table size is a power of two");
    run_guarded(L, (int)(tag & (MAX_REGS - 1)), tag,
                [events](reg *r) { r->cb.fd(r->fd, events, r->arg); });
}

// Runs every timer due at `now`, each once. A periodic timer's next expiry
// is the first of its schedule after `now`: missed expiries make one call,
// and the schedule does not drift with the loop's lateness. What becomes
// due meanwhile (a timer added by a callback with no delay) waits for the
// next pass, so timers cannot keep a pass from returning.
void run_timers(loop *L, int id, uint64_t now)
{
    for (;;) {
        pthread_mutex_lock(&L->lock);
        const int idx = L->timers;
        reg *r = idx >= 0 ? slot_of(L, idx) : nullptr;
        if (!r || r->due > now) {
            pthread_mutex_unlock(&L->lock);
            return;
        }
        unqueue_timer(L, idx);
        const bool oneshot = r->period_ms == 0;
        if (!oneshot) {
            const uint64_t period = (uint64_t)r->period_ms * 1000000u;
            r->due += ((now - r->due) / period + 1) * period;
            queue_timer(L, idx);
        }
        const uint64_t tag = __atomic_load_n(&r->tag, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&L->lock);
        run_guarded(L, idx, tag, [L, id, idx, tag, oneshot](reg *t) {
            t->cb.timer(t->arg);
            // A one-shot timer is removed after its callback, not before:
            // until then a thread end that removes its owner's registrations
            // finds it and waits for the call, so none of its code runs
            // after the owner's teardown (and a plug-in's unload).
            if (oneshot) {
                pthread_mutex_lock(&L->lock);
                if (__atomic_load_n(&t->tag, __ATOMIC_SEQ_CST) == tag)
                    remove_locked(L, id, idx);
                pthread_mutex_unlock(&L->lock);
            }
        });
    }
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
    if (!L)
        return -1;
    if (fd < 0 || !cb) {
        errno = EINVAL;
        return -1;
    }
    reg init = {};
    init.owner = caller_token();
    init.cb.fd = cb;
    init.arg = arg;
    init.fd = fd;
    init.kind = kind;
    pthread_mutex_lock(&L->lock);
    if (find_locked(L, fd, kind) >= 0) {
        pthread_mutex_unlock(&L->lock);
        errno = EEXIST;
        return -1;
    }
    const int idx = take_slot(L, id, init);
    int rc = idx < 0 ? -1 : 0;
    if (idx >= 0) {
        epoll_event ev = {};
        ev.events = events;
        ev.data.u64 = slot_of(L, idx)->tag;
        if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
            const int e = errno;
            remove_locked(L, id, idx);
            errno = e;
            rc = -1;
        }
    }
    pthread_mutex_unlock(&L->lock);
    return rc;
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
    // A loop aborted from its own pass (a CTRL_EXIT handler) sees it before
    // it waits again: a wake-up would only cost a write and a read.
    if (gen_dispatching() != id)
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
    // Without timers, no lock: either this sees the first timer that another
    // thread adds, or that thread sees NO_TIMEOUT and wakes the loop.
    int timeout = -1;
    __atomic_store_n(&L->waits_until, NO_TIMEOUT, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&L->timers, __ATOMIC_SEQ_CST) >= 0) {
        pthread_mutex_lock(&L->lock);
        timeout = wait_timeout_locked(L);
        pthread_mutex_unlock(&L->lock);
    }
    epoll_event evs[BATCH];
    const int n = epoll_wait(L->epfd, evs, BATCH, timeout);
    const int e = errno;
    // Awake: a timer added from now on is seen by the next pass's timeout.
    // (An adder that still reads the old value only wakes the loop once
    // more for nothing.)
    __atomic_store_n(&L->waits_until, 0, __ATOMIC_RELAXED);
    if (n < 0) {
        if (e == EINTR)
            return 0;
        Dbgf(log_handle(), id, 0, "evloop: epoll_wait on loop %d: %s", id, strerror(e));
        errno = e;
        return -1;
    }
    gen_set_dispatching(id);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == WAKE_TAG) {
            uint64_t v;
            ssize_t r = read(L->wakefd, &v, sizeof v);
            (void)r;
            woken = true;
            continue;
        }
        dispatch_fd(L, evs[i].data.u64, evs[i].events);
    }
    // Timers are looked at when the wait was timed for one or another
    // thread woke the loop (for a timer it added, or an abort).
    if (timeout >= 0 || woken)
        run_timers(L, id, now_ns());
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
    if (!L)
        return -1;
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
    if (!L)
        return -1;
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

namespace {

// `runner`: the registration belongs to the thread running the loop (if
// any), else to the caller.
int timer_add(int id, uint32_t delay_ms, uint32_t period_ms, evloop_timer_cb cb, void *arg,
              bool runner)
{
    loop *L = get_loop(id);
    if (!L)
        return -1;
    if (!cb) {
        errno = EINVAL;
        return -1;
    }
    // A test's failure walk makes the Nth timer fail as a full table would.
    if (plat_fail_nth("timer")) {
        errno = ENOSPC;
        return -1;
    }
    reg init = {};
    const uint64_t caller = caller_token();
    init.due = now_ns() + (uint64_t)delay_ms * 1000000u;
    init.cb.timer = cb;
    init.arg = arg;
    init.fd = -1;
    init.period_ms = period_ms;
    init.kind = REG_TIMER;
    pthread_mutex_lock(&L->lock);
    // Under the lock: a runner's end clears the owner under it too, so the
    // timer cannot go to a runner whose registrations are already gone.
    init.owner = runner ? __atomic_load_n(&L->owner, __ATOMIC_ACQUIRE) : 0;
    if (!init.owner)
        init.owner = caller;
    const int idx = take_slot(L, id, init);
    int handle = -1;
    bool wake_loop = false;
    if (idx >= 0) {
        queue_timer(L, idx);
        handle = slot_of(L, idx)->handle;
        // A loop blocked past the new expiry is woken once; it then times
        // its wait for the new timer.
        wake_loop = init.due < __atomic_load_n(&L->waits_until, __ATOMIC_SEQ_CST);
        if (wake_loop)
            __atomic_store_n(&L->waits_until, 0, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&L->lock);
    if (wake_loop)
        wake(L);
    return handle;
}

}  // namespace

extern "C" int evloopTimerAdd(int id, uint32_t delay_ms, uint32_t period_ms, evloop_timer_cb cb,
                              void *arg)
{
    return timer_add(id, delay_ms, period_ms, cb, arg, false);
}

extern "C" int evloop_runner_timer_add(int id, uint32_t delay_ms, evloop_timer_cb cb, void *arg)
{
    return timer_add(id, delay_ms, 0, cb, arg, true);
}

extern "C" int evloopTimerDel(int id, int timer)
{
    loop *L = get_loop(id);
    if (!L)
        return -1;
    if (timer <= 0) {
        errno = EINVAL;
        return -1;
    }
    int idx = timer & 0xff;
    bool found = false;
    pthread_mutex_lock(&L->lock);
    reg *r = slot_of(L, idx);
    if (r->in_use && r->kind == REG_TIMER && r->handle == timer) {
        found = true;
        remove_locked(L, id, idx);
    }
    pthread_mutex_unlock(&L->lock);
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
