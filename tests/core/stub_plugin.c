/* SPDX-License-Identifier: MIT */
/* A stand-in service plug-in for the supervision tests: its entry returns
 * the number in WCT_ENTRY_RESULT (default 0). Built without an entry when
 * WCT_ENTRY is not defined.
 *
 * An entry that takes its id can also act on the daemon from its own
 * thread, as a plug-in may: with WCT_ACT_<id> set to "start:<n>" or
 * "stop:<n>" it first reads one byte from the descriptor WCT_WAIT_FD_<id>
 * (when set), then calls service_start(n) or service_stop(n) and returns
 * 1 when that call returned -1, else the usual result. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef WCT_ENTRY
#ifndef WCT_NO_ARG
int32_t service_start(uint32_t id);
int32_t service_stop(uint32_t id);

static int wct_act(uint32_t id)
{
    char key[32];
    snprintf(key, sizeof key, "WCT_ACT_%u", id);
    const char *act = getenv(key);
    if (!act)
        return 0;
    snprintf(key, sizeof key, "WCT_WAIT_FD_%u", id);
    const char *fd = getenv(key);
    if (fd) {
        char c;
        if (read(atoi(fd), &c, 1) != 1)
            return 1;
    }
    uint32_t n = (uint32_t)atoi(strchr(act, ':') ? strchr(act, ':') + 1 : "0");
    int32_t r = strncmp(act, "start", 5) == 0 ? service_start(n) : service_stop(n);
    return r == -1 ? 1 : 0;
}
#endif

__attribute__((visibility("default")))
#ifdef WCT_NO_ARG
int WCT_ENTRY(void)
#else
int WCT_ENTRY(uint32_t id)
#endif
{
#ifndef WCT_NO_ARG
    if (wct_act(id) != 0)
        return 1;
#endif
    const char *r = getenv("WCT_ENTRY_RESULT");
    return r ? atoi(r) : 0;
}
#else
__attribute__((visibility("default"))) int wct_not_an_entry(void) { return 0; }
#endif
