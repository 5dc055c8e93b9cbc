// What the lookups need from the daemon (the state record), and the
// baseline: a direct-indexed 256-entry table load behind an exported
// function, in the same shared object as the lookups and called through
// the PLT like them.
#include <stdint.h>

#include "wlcoord/state.h"

#define BENCH_API __attribute__((visibility("default")))

extern "C" {

wc_state wcs;

static uint8_t direct_table[256];

BENCH_API void bench_direct_init(void)
{
    for (int i = 0; i < 256; i++)
        direct_table[i] = static_cast<uint8_t>(i * 7 + 3);
}

BENCH_API uint8_t bench_direct_load(uint8_t i)
{
    return direct_table[i];
}

} // extern "C"
