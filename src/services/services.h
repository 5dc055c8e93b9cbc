/* SPDX-License-Identifier: MIT */
/* Internal interfaces of service supervision. */
#ifndef WC_SERVICES_SERVICES_H
#define WC_SERVICES_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "wlcoord/daemon.h"
#include "wlcoord/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry slots: each bears the name of the entry a plug-in defines, so only
 * the daemon declares them (plug-ins include none of this). */
extern WC_API int32_t (*pmlo_service_init)(uint32_t id);
extern WC_API int32_t (*detsched_service_init)(void);
extern WC_API int32_t (*admctrl_service_init)(uint32_t id);
extern WC_API int32_t (*energy_service_init)(uint32_t id);
extern WC_API int32_t (*erp_service_init)(uint32_t id);

/* Loader handles. */
extern WC_API void *dl_pmlo;
extern WC_API void *dl_detsched;
extern WC_API void *dl_admctrl;
extern WC_API void *dl_energysvc;
extern WC_API void *dl_erpservice;

/* Non-zero while the plug-in of service `id` is open: a thread calls its
 * entry only then, and nothing closes a handle twice. */
int wc_plugin_loaded(uint32_t id);

/* Closes the plug-in of `id` when it is open; the handle global and the
 * entry slot keep their values. */
void wc_plugin_close(uint32_t id);

/* Closes the plug-in of `id` as wc_plugin_close does, unless a thread of
 * the service exists (created and not yet joined); returns non-zero when
 * it was left open for that reason. Creation cannot overlap the test. */
int wc_plugin_close_unless_running(uint32_t id);

/* Loads the plug-in of `id` from its file with its loader and stores the
 * handle global; returns the handle or null. */
void *wc_plugin_load_for(uint32_t id);

/* 0 when every undefined, non-weak symbol of the open plug-in `h` is
 * defined in its lookup scope; otherwise -1 and, in `err`, the loader's
 * text for the first that is not ("<path>: undefined symbol: <name>"). */
int wc_plugin_bind_check(void *h, const char *path, char *err, size_t len);

/* 1 when the open plug-in `h` carries the SDK's version note
 * (wlcoord/sdk_note.h), with its major, minor and patch numbers in
 * `version`; 0 when it carries none. */
int wc_plugin_sdk_version(void *h, uint32_t version[3]);

/* 0 when the open plug-in `h` was built against this daemon's SDK or an
 * earlier one, or records no version; otherwise -1 and, in `err`, why
 * ("<path>: built against the wlcoord SDK M.N.P, later than this
 * daemon's ..."). Patch numbers are not compared. */
int wc_plugin_sdk_check(void *h, const char *path, char *err, size_t len);

/* Names of services 1..5 in the supervisor's lines ("PMLO service
 * created!"), by id. */
extern const char *const wc_service_title[WC_MAX_SERVICES];

/* Logs the outcome of creating the thread of service `id` (1..5) for the
 * function `fn`: "<title> service created!" (level 1) or "<fn>: Thread
 * creation for <title> service failed!" (level 0). */
void wc_log_service_created(uint32_t id, bool created, const char *fn);

/* Creates the threads of the enabled services and, always, the ERP thread. */
void wc_create_services(void);

/* From now on no service thread is created (the shutdown has begun). */
void wc_services_shutdown_begin(void);

/* Set by wc_services_shutdown_begin; read and written under the supervision
 * lock. The daemon never clears it: a process whose shutdown began creates
 * no thread again. */
extern bool wc_shutting_down;

/* Serialises whole restarts (join all, resets, create all) against each
 * other. */
void wc_restart_lock(void);
void wc_restart_unlock(void);

/* The restart of all services, with wc_restart_lock held: CTRL_EXIT to
 * every service, each joined, relay-file polling, the database and the
 * driver handshake reset, then `between(arg)` (when not null) while no
 * service thread runs, then the services created again. */
void wc_services_restart(void (*between)(void *), void *arg);

/* Non-zero once the shutdown has begun. */
int wc_services_shutting_down(void);

/* Supervision record of a service (1..5), kept beside service_data for the
 * operator's "services show": read from a shell thread at any time. */
#define WC_FAILURE_MAX 192
typedef struct wc_service_record {
    uint64_t started_ms;    /* CLOCK_MONOTONIC when its current thread began; 0 none */
    uint32_t creations;     /* threads created since start-up */
    char last_failure[WC_FAILURE_MAX]; /* last level-0 failure line, "" none */
    bool failure_current;   /* last_failure came from the last thread that began,
                               or from a creation that failed after it */
} wc_service_record;

/* A consistent copy of the record of `id`; zeros for an id outside 1..5. */
void wc_record_get(uint32_t id, wc_service_record *out);

/* The thread of `id` begins (on that thread), was created, was joined. */
void wc_record_thread_began(uint32_t id);
void wc_record_created(uint32_t id);
void wc_record_joined(uint32_t id);

/* Formats a failure of service `id`, keeps it as the service's last
 * failure and logs it at level 0 as service `log_id`. */
void wc_record_failure(uint32_t log_id, uint32_t id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The enable field of service `id` (1..5) in wcs; null for other ids. */
int32_t *wc_enable_field(uint32_t id);

/* Services the supervision has asked to end (restart, stop, reload,
 * shutdown), by id bit: while they leave they count as not ready, not as
 * failed. A bit is cleared when a thread of the id is about to be created
 * and when the id is started on demand. */
#define WC_SERVICE_BITS 0x3e /* ids 1..5 */
void wc_leaving_set(uint8_t ids);
void wc_leaving_clear(uint32_t id);
uint8_t wc_leaving_get(void);

/* The daemon's health. An expected service (enable key 1; ERP always)
 * is failed without a thread or once its thread has ended, pending until
 * its init_done bit is set; any loop with a thread (the main loop too)
 * that does not answer the heartbeat is stuck. The state is the worst that
 * holds, in the order stuck, degraded (a failed service), waiting-driver
 * (no handshake), initialising (a pending service), ready. */
typedef enum wc_health_state {
    WC_HEALTH_READY,
    WC_HEALTH_INITIALISING,
    WC_HEALTH_WAITING_DRIVER,
    WC_HEALTH_DEGRADED,
    WC_HEALTH_STUCK,
} wc_health_state;

typedef struct wc_health {
    wc_health_state state;
    bool handshake;  /* bit 0 of init_done */
    uint8_t pending; /* by id bit: expected, not initialised (or leaving) */
    uint8_t failed;  /* by id bit: expected, no thread or its thread ended */
    uint8_t stuck;   /* by id bit (0: the main loop): not answering */
    uint32_t stuck_ms[WC_MAX_SERVICES]; /* how long, when found stuck */
} wc_health;

void wc_health_get(wc_health *h);

/* "ready", "initialising", "waiting-driver", "degraded", "stuck". */
const char *wc_health_name(wc_health_state s);

/* The health as one line for people (the service manager's STATUS=): the
 * loops that do not answer ("stuck: service 5 (ENERGYSVC) has not answered
 * for N ms"), the failed services with their failures ("degraded:
 * ENERGYSVC (...)"), then
 * "waiting for the driver", "driver handshake complete, services
 * initialising" or, with nothing amiss, "all services ready". */
void wc_health_text(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
