// SPDX-License-Identifier: MIT
// Fault injection: WCR_FAIL names the library inits that are to fail, and
// the call of a kind that is to fail by its number (`timer#3`). Built only
// with WLCOORD_FAULTS (test builds); without it nothing fails on request
// and the setting is not read.
//
// The setting is read and parsed once, on the first call of plat_fail or
// plat_fail_nth from any thread (pthread_once); the list never changes
// afterwards but for the call counters of `name#N` entries, which are
// atomic. Callers fail when these answer non-zero; the log line that says
// why is written here, so every injected failure reads the same.
#include "platform/fail.h"

#if WLCOORD_FAULTS
#include <pthread.h>
#include <stdlib.h>

#include "fail_list.h"
#include "libs_internal.h"

namespace {

pthread_once_t fail_once = PTHREAD_ONCE_INIT;
fail_list fail_names;  // written once under fail_once, read-only afterwards

void fail_report(const char *what, const char *text, size_t len)
{
    Dbgf(wcs.dbg, 0, 0, "plat_fail: WCR_FAIL entry \"%.*s\" skipped: %s", (int)len, text, what);
}

void fail_load(void)
{
    int n = fail_list_parse(&fail_names, getenv("WCR_FAIL"), fail_report);
    if (n > 0)
        Dbgf(wcs.dbg, 0, 1, "plat_fail: WCR_FAIL names %d failure(s)", n);
}

}  // namespace

int plat_fail(const char *what, int id)
{
    pthread_once(&fail_once, fail_load);
    if (!fail_list_match(&fail_names, what, id))
        return 0;
    Dbgf(wcs.dbg, id >= 0 && id < WC_MAX_SERVICES ? id : 0, 0,
         "plat_fail: %s fails for id %d on request (WCR_FAIL)", what, id);
    return 1;
}

int plat_fail_nth(const char *kind)
{
    pthread_once(&fail_once, fail_load);
    long n = fail_list_count(&fail_names, kind);
    if (n == 0)
        return 0;
    Dbgf(wcs.dbg, 0, 0, "plat_fail: %s call %ld fails on request (WCR_FAIL)", kind, n);
    return 1;
}

#else

int plat_fail(const char *, int) { return 0; }
int plat_fail_nth(const char *) { return 0; }

#endif
