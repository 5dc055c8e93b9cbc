/* Database manager, mesh interface, ERP library and relay-file poller.
 *
 * Small, honest stand-ins: they keep state, log what they do, and their
 * deinit is idempotent. Every init can be made to fail for tests through
 * the WCR_FAIL setting (see docs/platform.md).
 */
#ifndef PLATFORM_LIBS_H
#define PLATFORM_LIBS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBS_API __attribute__((visibility("default")))

/* Database manager. 0 = success. */
LIBS_API int db_mgr_init(void);
LIBS_API int db_mgr_service_init(uint32_t id);
LIBS_API int db_mgr_deinit(void);

/* Mesh interface of the P-MLO thread. 0 = success. */
LIBS_API int mesh_iface_init(void);

/* Sets up the built-in ERP body on the calling thread's loop. 0 = success. */
LIBS_API int erp_main_init(void);

/* Relay-file poller. */
LIBS_API int add_relayfs_to_poll(int id);
LIBS_API int del_relayfs_frm_poll(int id);

/* Fault injection for tests: non-zero when WCR_FAIL names `what`
 * ("db_mgr_init", or "wlanif_service_init:3" for one id). */
LIBS_API int plat_fail(const char *what, int id);

#ifdef __cplusplus
}
#endif

#endif
