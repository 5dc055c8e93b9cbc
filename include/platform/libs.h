/* Database manager, mesh interface, ERP library and relay-file poller.
 *
 * Small, honest stand-ins: they keep state, log what they do, and their
 * deinit is idempotent. Every init can be made to fail for tests through
 * the WCR_FAIL setting (see docs/platform.md).
 *
 * Thread safety: every function may be called from any thread.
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

/* State of the small libraries, for tests and diagnostics. 1 when open:
 * db_mgr_connected(0) is the main connection, 1..5 a service's (it closes
 * when that service's thread ends); relayfs_polled(id) for ids 0..5. */
LIBS_API int db_mgr_connected(int id);
LIBS_API int mesh_iface_up(void);
LIBS_API int relayfs_polled(int id);

/* Period of the plug-ins' and the built-in ERP body's periodic work, from
 * WCR_PLUGIN_PERIOD_MS (default 1000; 0 = no periodic work at all). */
LIBS_API uint32_t plat_period_ms(void);

/* One attribute of a netlink-style driver message. */
typedef struct plat_nl_attr {
    uint16_t type;
    uint16_t len;       /* bytes of data, before padding */
    const void *data;
} plat_nl_attr;

/* Builds a driver payload: an nlmsghdr of `type` (nlmsg_pid = `src`),
 * followed by the `n` attributes, each padded to 4 bytes; nlmsg_len is the
 * exact length of the buffer. The buffer comes from md_payload_alloc, ready
 * for md_send_driver_msg. Returns null when it cannot be allocated or would
 * exceed 64 KiB. */
LIBS_API void *plat_nl_build(uint16_t type, uint32_t src, const plat_nl_attr *attrs, unsigned n);

/* What services need of the radio table, copied under the radio read lock
 * (wlanif_radio_rdlock): the valid wiphys, in table order. */
#define PLAT_RADIO_MAX 10
typedef struct plat_radio {
    int32_t index;      /* driver's wiphy index */
    int32_t if_count;   /* interfaces on it */
} plat_radio;
typedef struct plat_radio_view {
    uint32_t count;
    plat_radio radio[PLAT_RADIO_MAX];
} plat_radio_view;
LIBS_API void plat_radio_snapshot(plat_radio_view *v);

/* Service report, the driver message of the plug-ins and the ERP body:
 * nlmsghdr of type PLAT_NL_REPORT + id, then three u32 attributes: the
 * sender's id and the service's two figures. */
#define PLAT_NL_REPORT 0x10
#define PLAT_ATTR_SERVICE 1
#define PLAT_ATTR_FIGURE0 2
#define PLAT_ATTR_FIGURE1 3
#define PLAT_REPORT_EVERY 10

/* Reporting state of one service; zero it to start afresh. */
typedef struct plat_reporter {
    uint32_t calls;
    uint32_t reported;  /* non-zero once a report went out */
    uint32_t last[2];
} plat_reporter;

/* Called once per period by service `id`: sends its report to service 0
 * when the figures differ from the last report, and every
 * PLAT_REPORT_EVERY calls regardless (the first call always sends).
 * Returns 1 when a report went out, 0 when none was due, -1 when it could
 * not be built or was dropped (logged). Service thread only. */
LIBS_API int plat_report(plat_reporter *r, uint32_t id, uint32_t figure0, uint32_t figure1);

#ifdef __cplusplus
}
#endif

#endif
