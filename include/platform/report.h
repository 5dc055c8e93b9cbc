/* SPDX-License-Identifier: MIT */
/* Service report, the driver message of the plug-ins and the ERP body:
 * nlmsghdr of type PLAT_NL_REPORT + id, then three u32 attributes: the
 * sender's id and the service's two figures (built by platform/nl_build.h,
 * sent to service 0).
 *
 * Thread safety: a service thread only, each with its own reporter.
 */
#ifndef PLATFORM_REPORT_H
#define PLATFORM_REPORT_H

#include <stdint.h>

#include "platform/libs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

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
 * not be built or was dropped (logged). */
LIBS_API int plat_report(plat_reporter *r, uint32_t id, uint32_t figure0, uint32_t figure1);

#ifdef __cplusplus
}
#endif

#endif
