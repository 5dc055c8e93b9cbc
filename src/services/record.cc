// SPDX-License-Identifier: MIT
/* Supervision records: when the current thread of a service began, how
 * often its thread was created, its last failure line. Written by the
 * supervision, read by the console from a shell thread. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/util.h"
#include "services/services.h"

namespace {

uint64_t wc_started_ms[WC_MAX_SERVICES];
uint32_t wc_creations[WC_MAX_SERVICES];
pthread_mutex_t wc_failure_lock = PTHREAD_MUTEX_INITIALIZER;
char wc_failures[WC_MAX_SERVICES][WC_FAILURE_MAX];
/* Threads of each id that have begun, and that number when the failure
 * was kept: the failure is the current thread's (or that of the creation
 * that failed since) while no thread has begun since. */
uint32_t wc_threads_begun[WC_MAX_SERVICES];
uint32_t wc_failure_run[WC_MAX_SERVICES];

uint64_t wc_now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    uint64_t ms = (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
    return ms ? ms : 1;   /* 0 means no thread */
}

bool wc_record_id(uint32_t id) { return id >= 1 && id < WC_MAX_SERVICES; }

} // namespace

void wc_record_get(uint32_t id, wc_service_record *out)
{
    memset(out, 0, sizeof *out);
    if (!wc_record_id(id))
        return;
    out->started_ms = __atomic_load_n(&wc_started_ms[id], __ATOMIC_ACQUIRE);
    out->creations = __atomic_load_n(&wc_creations[id], __ATOMIC_ACQUIRE);
    pthread_mutex_lock(&wc_failure_lock);
    memcpy(out->last_failure, wc_failures[id], sizeof out->last_failure);
    out->failure_current =
        out->last_failure[0] && wc_failure_run[id] == __atomic_load_n(&wc_threads_begun[id], __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&wc_failure_lock);
}

void wc_record_thread_began(uint32_t id)
{
    if (wc_record_id(id)) {
        __atomic_store_n(&wc_started_ms[id], wc_now_ms(), __ATOMIC_RELEASE);
        __atomic_fetch_add(&wc_threads_begun[id], 1u, __ATOMIC_ACQ_REL);
    }
}

void wc_record_created(uint32_t id)
{
    if (wc_record_id(id))
        __atomic_fetch_add(&wc_creations[id], 1u, __ATOMIC_ACQ_REL);
}

void wc_record_joined(uint32_t id)
{
    if (wc_record_id(id))
        __atomic_store_n(&wc_started_ms[id], 0, __ATOMIC_RELEASE);
}

void wc_record_failure(uint32_t log_id, uint32_t id, const char *fmt, ...)
{
    char line[WC_FAILURE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (wc_record_id(id)) {
        pthread_mutex_lock(&wc_failure_lock);
        memcpy(wc_failures[id], line, sizeof line);
        wc_failure_run[id] = __atomic_load_n(&wc_threads_begun[id], __ATOMIC_ACQUIRE);
        pthread_mutex_unlock(&wc_failure_lock);
    }
    WC_LOG(log_id, 0, "%s", line);
}
