// SPDX-License-Identifier: MIT
// Period of the periodic work of the plug-ins and the built-in ERP body.
//
// WCR_PLUGIN_PERIOD_MS: whole milliseconds, 0 to 3600000; 0 switches the
// periodic work off so that an idle daemon makes no wake-ups at all. Unset
// means 1000; a malformed or out-of-range value is reported and the default
// is used. Read on every call (callers read it when they set up), so a test
// may change it between generations.
#include <stdlib.h>

#include "libs_internal.h"
#include "platform/period.h"

namespace {

constexpr uint32_t PERIOD_DEFAULT_MS = 1000;
constexpr uint32_t PERIOD_MAX_MS = 3600000;

}  // namespace

uint32_t plat_period_ms(void)
{
    const char *text = getenv("WCR_PLUGIN_PERIOD_MS");
    if (!text)
        return PERIOD_DEFAULT_MS;
    uint32_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (uint32_t)(*p - '0');
        if (v > PERIOD_MAX_MS)
            break;
    }
    if (p == text || *p != '\0' || v > PERIOD_MAX_MS) {
        Dbgf(wcs.dbg, libs_caller_id(), 0,
             "plat_period_ms: WCR_PLUGIN_PERIOD_MS=\"%.16s\" is not 0..%u, using %u ms", text,
             PERIOD_MAX_MS, PERIOD_DEFAULT_MS);
        return PERIOD_DEFAULT_MS;
    }
    return v;
}
