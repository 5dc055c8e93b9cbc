/* SPDX-License-Identifier: MIT */
/* Start-up, control and plug-in loading entry points of the daemon. */
#ifndef WLCOORD_DAEMON_H
#define WLCOORD_DAEMON_H

#include <stdint.h>

#include "wlcoord/service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WC_APP_NAME_LEN 13

/* Process name, "wlcoord_prog". */
extern WC_API char wc_app_name[WC_APP_NAME_LEN];

/* Process id of a running process named wc_app_name, or -1. */
WC_API int32_t wc_get_pid(void);

/* Main-thread initialisation; 0, or -1 on failure. */
WC_API int32_t wc_main_init(uint8_t id);

/* Records that service `id` finished deinitialising. */
WC_API void wc_main_service_deinit_handle(uint32_t id);

/* Deinitialises the database manager and ends the process with status 1. */
WC_API void wc_fatal_shutdown(void) __attribute__((noreturn));

/* Adds the "services" menu to the command shell. */
WC_API int wc_service_menu_init(void);

/* Plug-in loaders: return the loader handle (or null) and store the entry. */
WC_API void *wc_load_pmlo_lib(const char *path);
WC_API void *wc_load_detsched_lib(const char *path);
WC_API void *wc_load_admctrl_lib(const char *path);
WC_API void *wc_load_energysvc_lib(const char *path);
WC_API void *wc_load_erpservice_lib(const char *path);

/* Loads / closes the plug-ins of the enabled services. */
WC_API int32_t sec_init(void);
WC_API int32_t sec_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
