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

/* Creates the threads of the enabled services and, always, the ERP thread. */
void wc_create_services(void);

/* From now on no service thread is created (the shutdown has begun). */
void wc_services_shutdown_begin(void);

/* Lets threads be created again after a shutdown began (tests only). */
void wc_services_shutdown_end(void);

/* Serialises whole restarts (join all, resets, create all) against each
 * other. */
void wc_restart_lock(void);
void wc_restart_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
