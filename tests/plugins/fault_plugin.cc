// SPDX-License-Identifier: MIT
// Test plug-ins for the fault cases of the plug-in contract.
//
// One source, built once per case and per plug-in file name (see
// CMakeLists.txt), so that a test can point the daemon at a folder where
// every plug-in misbehaves the same way:
//   FAULT_ENTRY_FAILS  the entry logs and returns 1
//   FAULT_NO_ENTRY     the shared object lacks its entry symbol
//   FAULT_SLOW_DEINIT  the deinit and exit handlers take ~300 ms each
//   FAULT_SLOW_ENTRY   the entry blocks ~300 ms, then returns 0
//   FAULT_STARTS_ENERGY its reinit handler starts the energy service on demand
//   FAULT_UNRESOLVED   calls a function nothing defines (from a control
//                      handler, so that lazy binding alone would find it
//                      only at that call)
//   FAULT_SDK          records SDK version FAULT_SDK_MAJOR.MINOR.PATCH in
//                      the version note, as that SDK's entry macro would;
//                      otherwise a well-behaved plug-in
//   FAULT_SEGV         its ready entry arms a timer whose callback writes
//                      through a null pointer
//   FAULT_OVERFLOW     the same timer's callback recurses until the
//                      service thread's stack runs out
//   FAULT_BLOCKS_TIMER a timer callback, 200 ms after the entry, blocks its
//                      loop for WCT_FAULT_BLOCK_MS (default 2000) ms, then
//                      returns
// The last two fault in fault_crash_site, exported so that a test can find
// it in the file.
// FAULT_ENTRY names the entry, FAULT_ID the service id; FAULT_NO_ARG is set
// for the deterministic scheduler, whose entry takes no argument.
// Sleeping is what these plug-ins are for, not a way to synchronise.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/svc.h"
#include "wlcoord/wlcoord.h"

#ifndef FAULT_NO_ENTRY

#ifdef FAULT_UNRESOLVED
extern "C" int fault_no_such_call(uint32_t id);
#endif

#if defined(FAULT_SEGV) || defined(FAULT_OVERFLOW)
// Never reached: the recursion's end, which the compiler cannot see.
volatile unsigned long fault_depth = ~0ul;

// Not checked by the undefined-behaviour sanitizer, which would end the
// process on the null pointer before the fault this is for.
extern "C" __attribute__((visibility("default"), noinline, no_sanitize("undefined"))) void
fault_crash_site(void *arg)
{
#ifdef FAULT_SEGV
    *static_cast<volatile int *>(arg) = 1;  // arg is null
#else
    volatile char frame[512];
    frame[0] = 1;
    fault_depth = fault_depth - 1;
    if (fault_depth != 0)
        fault_crash_site(arg);
    frame[1] = frame[0];
#endif
}
#endif

namespace {

#if defined(FAULT_ENTRY_FAILS)
constexpr const char *fault_name = "fault_entry_fails";
#elif defined(FAULT_SLOW_DEINIT)
constexpr const char *fault_name = "fault_slow_deinit";
#elif defined(FAULT_SLOW_ENTRY)
constexpr const char *fault_name = "fault_slow_entry";
#elif defined(FAULT_UNRESOLVED)
constexpr const char *fault_name = "fault_unresolved";
#elif defined(FAULT_STARTS_ENERGY)
constexpr const char *fault_name = "fault_starts_energy";
#elif defined(FAULT_SDK)
constexpr const char *fault_name = "fault_sdk";
#elif defined(FAULT_SEGV)
constexpr const char *fault_name = "fault_segv";
#elif defined(FAULT_OVERFLOW)
constexpr const char *fault_name = "fault_overflow";
#elif defined(FAULT_BLOCKS_TIMER)
constexpr const char *fault_name = "fault_blocks_timer";
#else
#error "no fault case selected"
#endif

#ifdef FAULT_SDK
// The note of wlcoord/sdk_note.h, written out byte for byte as another
// version of the SDK would write it.
struct fault_sdk_note {
    uint32_t namesz, descsz, type;
    char name[8];
    uint32_t version[3];
};
__attribute__((section(".note.wlcoord"), used, aligned(4))) const fault_sdk_note fault_note = {
    8, 12, 1, "wlcoord", {FAULT_SDK_MAJOR, FAULT_SDK_MINOR, FAULT_SDK_PATCH}};
#endif

// Blocks the calling thread for about 300 ms.
[[maybe_unused]] void fault_stall(uint32_t id, const char *what)
{
    Dbgf(wcs.dbg, id, 2, "%s: %s stalls for 300 ms", fault_name, what);
    struct timespec left = {0, 300 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void fault_on_start(uint32_t id) { Dbgf(wcs.dbg, id, 2, "%s: start", fault_name); }

int fault_on_deinit(uint32_t id)
{
#ifdef FAULT_SLOW_DEINIT
    fault_stall(id, "deinit");
#endif
    Dbgf(wcs.dbg, id, 2, "%s: deinit", fault_name);
    return 0;
}

int fault_on_reinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "%s: reinit", fault_name);
#ifdef FAULT_STARTS_ENERGY
    // Not from the entry: start-up may still be creating the threads, and
    // a start marks the service enabled even when it fails.
    Dbgf(wcs.dbg, id, 1, "%s: service_start(5) = %d", fault_name, (int)service_start(SVC_ENERGY));
#endif
#ifdef FAULT_UNRESOLVED
    return fault_no_such_call(id);
#else
    return 0;
#endif
}

void fault_on_exit(uint32_t id)
{
#ifdef FAULT_SLOW_DEINIT
    fault_stall(id, "exit");
#endif
    Dbgf(wcs.dbg, id, 2, "%s: exit", fault_name);
}

const svc_ops fault_ops = {fault_on_start, fault_on_deinit, fault_on_reinit, fault_on_exit};

#ifdef FAULT_BLOCKS_TIMER
uint32_t fault_block_id;

// A callback that does not return for a while: the loop answers nothing
// meanwhile.
void fault_block(void *)
{
    const char *s = getenv("WCT_FAULT_BLOCK_MS");
    long ms = s ? atol(s) : 2000;
    Dbgf(wcs.dbg, fault_block_id, 1, "%s: timer callback blocks for %ld ms", fault_name, ms);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000 * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    Dbgf(wcs.dbg, fault_block_id, 1, "%s: timer callback returns", fault_name);
}
#endif

int fault_entry(uint32_t id)
{
#ifdef FAULT_SLOW_ENTRY
    fault_stall(id, "entry");
#endif
    if (svc_register_ops(id, &fault_ops) != 0)
        return -1;
#if defined(FAULT_SEGV) || defined(FAULT_OVERFLOW)
    if (evloopTimerAdd((int)id, 0, 0, fault_crash_site, nullptr) < 0)
        return -1;
#endif
#ifdef FAULT_BLOCKS_TIMER
    fault_block_id = id;
    if (evloopTimerAdd((int)id, 200, 0, fault_block, nullptr) < 0)
        return -1;
#endif
#ifdef FAULT_ENTRY_FAILS
    // Registered first, then failed: what the thread registered must not
    // outlive it.
    Dbgf(wcs.dbg, id, 0, "%s: entry of service %u fails on purpose", fault_name, id);
    return 1;
#else
    Dbgf(wcs.dbg, id, 1, "%s: service %u ready", fault_name, id);
    return 0;
#endif
}

} // namespace

#ifdef FAULT_NO_ARG
extern "C" __attribute__((visibility("default"))) int FAULT_ENTRY(void)
{
    return fault_entry(FAULT_ID);
}
#else
extern "C" __attribute__((visibility("default"))) int FAULT_ENTRY(uint32_t id)
{
    return fault_entry(id);
}
#endif

#endif // FAULT_NO_ENTRY
