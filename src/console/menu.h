/* SPDX-License-Identifier: MIT */
/* The "services" menu's handlers (called by the shell with its context and
 * the argument text) and the service-name lookup. */
#ifndef WC_CONSOLE_MENU_H
#define WC_CONSOLE_MENU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void wc_service_status_handler(void *ctx, const char *args);
void wc_service_reinit_handler(void *ctx, const char *args);
void wc_service_restart_handler(void *ctx, const char *args);
void wc_service_start_handler(void *ctx, const char *args);
void wc_service_stop_handler(void *ctx, const char *args);
/* "services show" (text, or JSON when asked for) and "version". */
void wc_service_show_handler(void *ctx, const char *args);
/* "services reload": re-reads the configuration (wc_reload). */
void wc_service_reload_handler(void *ctx, const char *args);
void wc_version_handler(void *ctx, const char *args);

/* 1 and the id (1..5) in *id_out when `text` begins with a service's name,
 * else 0 and *id_out untouched. */
int wc_service_get_id_from_name(const char *text, uint8_t *id_out);

#ifdef __cplusplus
}
#endif

#endif
