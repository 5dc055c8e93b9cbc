/* SPDX-License-Identifier: MIT */
/* Callback guard (internal to libwcplat): lets a table of callbacks be
 * changed from any thread while one thread dispatches it, with the promise
 * that once a removal has returned no callback of that entry runs again.
 *
 * The dispatcher marks the entry it is about to run (`running`) and only then
 * checks that the entry still carries the tag it expects; a remover clears
 * the tag first and then waits while `running` names the entry. With
 * sequentially consistent operations on both sides, either the dispatcher
 * sees the cleared tag and skips the call, or the remover sees the mark and
 * waits until the call has returned. A removal made by the dispatching
 * thread itself (from inside the callback) does not wait.
 */
#ifndef PLATFORM_RUNTIME_GUARD_H
#define PLATFORM_RUNTIME_GUARD_H

#include <pthread.h>
#include <stdint.h>

struct cb_guard {
    pthread_cond_t idle; /* signalled, under the table's lock, when `running` clears */
    int running;         /* entry being dispatched, -1 none */
    int waiters;
};

static inline void guard_init(cb_guard *g)
{
    pthread_cond_init(&g->idle, nullptr);
    g->running = -1;
    g->waiters = 0;
}

/* Dispatcher: the call of the entered entry has returned. */
static inline void guard_leave(cb_guard *g, pthread_mutex_t *lock)
{
    __atomic_store_n(&g->running, -1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g->waiters, __ATOMIC_SEQ_CST) > 0) {
        pthread_mutex_lock(lock);
        pthread_cond_broadcast(&g->idle);
        pthread_mutex_unlock(lock);
    }
}

/* Dispatcher: true when entry `idx` still carries `tag` and may be called;
 * false means it was removed (the mark is already cleared). */
static inline bool guard_enter(cb_guard *g, pthread_mutex_t *lock, int idx,
                               const uint64_t *tag_field, uint64_t tag)
{
    __atomic_store_n(&g->running, idx, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(tag_field, __ATOMIC_SEQ_CST) == tag)
        return true;
    guard_leave(g, lock);
    return false;
}

/* Remover, with `lock` held: clears the entry's tag and, unless the caller
 * is the dispatching thread, waits until no call of entry `idx` runs. */
static inline void guard_remove_locked(cb_guard *g, pthread_mutex_t *lock, int idx,
                                       uint64_t *tag_field, bool caller_is_dispatcher)
{
    __atomic_store_n(tag_field, 0, __ATOMIC_SEQ_CST);
    if (caller_is_dispatcher)
        return;
    __atomic_add_fetch(&g->waiters, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&g->running, __ATOMIC_SEQ_CST) == idx)
        pthread_cond_wait(&g->idle, lock);
    __atomic_sub_fetch(&g->waiters, 1, __ATOMIC_SEQ_CST);
}

#endif
