/* SPDX-License-Identifier: MIT */
/* Internal interfaces of the daemon core (start-up, configuration, main
 * thread control, signals). */
#ifndef WC_CORE_CORE_H
#define WC_CORE_CORE_H

#include <stdint.h>
#include <sys/types.h>

#include "core/util.h"
#include "wlcoord/daemon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the netlink interface name and the enable keys into wcs. */
void wc_main_read_config(void);

/* What a configuration file asks for, read as the start-up read does. */
typedef struct wc_config {
    char nl_ifname[WC_NL_IFNAME_LEN];  /* terminated */
    int32_t enable[6];                 /* by service id; [0] unused */
} wc_config;

/* Re-reads `path` into the profile and *out; -1, and the profile and *out
 * untouched, when the file is unreadable or malformed (the reader has
 * logged where). */
int wc_config_reread(const char *path, wc_config *out);

/* Re-reads the configuration file and applies its enable keys: when one
 * changed, all services are joined, the enable fields updated and the
 * plug-ins loaded or closed while no service thread runs, and the services
 * created again. A changed netlink interface is not applied (logged).
 * Writes a line for the operator into `summary`. Returns 0 when applied or
 * nothing changed, -1 when the running configuration stays (no file, a bad
 * file, shutting down). Not on a service thread. */
int wc_reload(char *summary, size_t len);

/* A SIGHUP: runs wc_reload on a thread of its own (one at a time; a request
 * during a reload makes one more after it). */
void wc_reload_request(void);

/* Runs the calling thread's event loop `id` until it is aborted. */
void wc_run(uint8_t id);

/* Installs the handler of SIGINT, SIGTERM, SIGQUIT and SIGTRAP. SIGINT and
 * SIGTERM are carried out by main loop 0 once it runs. */
void wc_install_signal_handlers(void);

/* Main loop 0 has ended: the hand-off thread carries out SIGINT and
 * SIGTERM from now on. */
void wc_signals_main_loop_ended(void);

/* Unblocks those four signals on the calling thread. */
void wc_take_shutdown_signals(void);

/* Service id of the thread with kernel id `tid`, 0 when none matches. */
uint8_t wc_service_get_id_from_tid(pid_t tid);

/* Carries out a signal taken on thread `tid` (the handler's hand-off). */
void wc_handle_signal(int signo, pid_t tid);

/* The main event callback, registered with the message module. */
void wc_main_md_events_cb(struct md_event *e);

#ifdef __cplusplus
}
#endif

#endif
