/* SPDX-License-Identifier: MIT */
/* Service ids and the shared service table.
 *
 * service_data is read and written by the daemon's threads, the plug-ins and
 * the platform libraries. Its bitmaps are changed only with the atomic
 * helpers below (read-modify-write from several threads); the other fields
 * that cross threads are read and written with atomic loads and stores.
 */
#ifndef WLCOORD_SERVICE_H
#define WLCOORD_SERVICE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/notify.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WC_API __attribute__((visibility("default")))

enum {
    SVC_MAIN = 0,
    SVC_PMLO = 1,
    SVC_DETSCHED = 2,
    SVC_ERP = 3,
    SVC_ADMCTRL = 4,
    SVC_ENERGY = 5,
};
#define WC_MAX_SERVICES 6

typedef struct wc_service_data {
    pthread_t thread[WC_MAX_SERVICES]; /* handle of the thread of each id */
    uint8_t arg_id[WC_MAX_SERVICES];   /* start argument of each thread */
    pid_t tid[WC_MAX_SERVICES];        /* kernel thread id */
    uint8_t exited[WC_MAX_SERVICES];   /* 1 once the thread function is leaving */
    uint8_t created;                   /* bit id: created, not yet joined */
    uint16_t init_done;                /* bit 0: driver handshake; bit id: service ready */
} wc_service_data;

/* Debug options pair per service id: module name (also the service's name)
 * and level key. */
typedef struct wc_dbg_options {
    const char *module;
    const char *level_key;
} wc_dbg_options;

extern WC_API wc_service_data service_data;
extern WC_API const wc_dbg_options wc_dbg_init_options[WC_MAX_SERVICES];

/* Bit helpers: a bit position outside the bitmap changes nothing. */
/* Every change of init_done is told to the service-manager reports
 * (platform/notify.h), which send readiness when it is first full. */
static inline void wc_init_done_set(unsigned bit)
{
    if (bit < 16u) {
        uint16_t m = (uint16_t)(1u << bit);
        uint16_t before = __atomic_fetch_or(&service_data.init_done, m, __ATOMIC_ACQ_REL);
        plat_notify_init_done(before, (uint16_t)(before | m));
    }
}
static inline uint16_t wc_init_done_clear(unsigned bit)
{
    if (bit >= 16u)
        return __atomic_load_n(&service_data.init_done, __ATOMIC_ACQUIRE);
    uint16_t m = (uint16_t)(1u << bit);
    uint16_t before = __atomic_fetch_and(&service_data.init_done, (uint16_t)~m, __ATOMIC_ACQ_REL);
    uint16_t after = (uint16_t)(before & ~m);
    plat_notify_init_done(before, after);
    return after;
}
static inline uint16_t wc_init_done_get(void)
{
    return __atomic_load_n(&service_data.init_done, __ATOMIC_ACQUIRE);
}
static inline void wc_created_set(unsigned bit)
{
    if (bit < 8u)
        __atomic_fetch_or(&service_data.created, (uint8_t)(1u << bit), __ATOMIC_ACQ_REL);
}
static inline void wc_created_clear(unsigned bit)
{
    if (bit < 8u)
        __atomic_fetch_and(&service_data.created, (uint8_t)~(1u << bit), __ATOMIC_ACQ_REL);
}
static inline uint8_t wc_created_get(void)
{
    return __atomic_load_n(&service_data.created, __ATOMIC_ACQUIRE);
}
static inline pid_t wc_tid_get(unsigned id)
{
    return id < WC_MAX_SERVICES ? __atomic_load_n(&service_data.tid[id], __ATOMIC_ACQUIRE) : 0;
}
static inline uint8_t wc_exited_get(unsigned id)
{
    return id < WC_MAX_SERVICES ? __atomic_load_n(&service_data.exited[id], __ATOMIC_ACQUIRE) : 0;
}

/* Service threads (start routines; the argument points to arg_id[id]). */
WC_API void *wc_pmlo_service(void *arg);
WC_API void *wc_detsched_service(void *arg);
WC_API void *wc_erp_service(void *arg);
WC_API void *wc_admctrl_service(void *arg);
WC_API void *wc_energy_service(void *arg);

/* Creates the thread of service `id` (1..5). Returns 0, -1. */
WC_API int32_t wc_create_service_thread(uint32_t id, void *(*start_routine)(void *));

/* Waits for the thread of service `id` to end if it was created and not yet
 * joined. Must not be called on that thread. */
WC_API void wc_join_service(uint32_t id);

/* On-demand start and stop of services 1, 2, 4 and 5. Return 0, -1. */
WC_API int32_t service_start(uint32_t id);
WC_API int32_t service_stop(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
