// SPDX-License-Identifier: MIT
// The service report (see platform/report.h).
#include "libs_internal.h"
#include "platform/md.h"
#include "platform/nl_build.h"
#include "platform/report.h"

// Returns 1 when a report was sent, 0 when none was due and -1 when building or sending failed; r
// carries the last figures and the call count between calls.
int plat_report(plat_reporter *r, uint32_t id, uint32_t figure0, uint32_t figure1)
{
    bool changed = !r->reported || figure0 != r->last[0] || figure1 != r->last[1];
    // The count covers skipped calls too, so with an interval of 10 unchanged figures go out again
    // at counts 10, 20 and so on.
    bool due = changed || r->calls % PLAT_REPORT_EVERY == 0;
    ++r->calls;
    if (!due)
        return 0;
    // Recorded before the send, so after a failure unchanged figures wait for the next periodic
    // turn.
    r->reported = 1;
    r->last[0] = figure0;
    r->last[1] = figure1;

    const plat_nl_attr attrs[] = {
        {PLAT_ATTR_SERVICE, sizeof id, &id},
        {PLAT_ATTR_FIGURE0, sizeof figure0, &figure0},
        {PLAT_ATTR_FIGURE1, sizeof figure1, &figure1},
    };
    void *payload = plat_nl_build((uint16_t)(PLAT_NL_REPORT + id), id, attrs, 3);
    if (!payload) {
        Dbgf(wcs.dbg, id, 0, "plat_report: no memory for the report of service %u", id);
        return -1;
    }
    // The module takes the payload whether or not it queues the message.
    if (md_send_driver_msg(id, 0, payload) != 0) {
        Dbgf(wcs.dbg, id, 0, "plat_report: report of service %u dropped", id);
        return -1;
    }
    Dbgf(wcs.dbg, id, 3, "plat_report: service %u reported %u, %u", id, figure0, figure1);
    return 1;
}
