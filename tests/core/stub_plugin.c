/* A stand-in service plug-in for the supervision tests: its entry returns
 * the number in WCT_ENTRY_RESULT (default 0). Built without an entry when
 * WCT_ENTRY is not defined. */
#include <stdint.h>
#include <stdlib.h>

#ifdef WCT_ENTRY
__attribute__((visibility("default")))
#ifdef WCT_NO_ARG
int WCT_ENTRY(void)
#else
int WCT_ENTRY(uint32_t id)
#endif
{
#ifndef WCT_NO_ARG
    (void)id;
#endif
    const char *r = getenv("WCT_ENTRY_RESULT");
    return r ? atoi(r) : 0;
}
#else
__attribute__((visibility("default"))) int wct_not_an_entry(void) { return 0; }
#endif
