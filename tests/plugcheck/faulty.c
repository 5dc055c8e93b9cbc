/* SPDX-License-Identifier: MIT */
/* Plug-ins that break the contract one way each, in C as an author writes
 * them against the installed SDK, for the tests of wlcoord-plugin-check
 * (one build per case, CMakeLists.txt):
 *   FAULTY_DEINIT_HANGS  the deinit handler never returns
 *   FAULTY_LEAKS_FD      every reinit opens a descriptor and keeps it
 *   FAULTY_LEAKS_TIMER   every reinit adds a periodic timer and forgets
 *                        the one it had
 *   FAULTY_TIMER_BLOCKS  a timer callback blocks in a read nobody answers
 *   FAULTY_NULL_REINIT   the reinit handler writes through a null pointer
 *   FAULTY_UNRESOLVED    calls a function nothing defines
 *   FAULTY_ENTRY_FAILS   the entry returns -1
 *   FAULTY_MISSING_LIB   needs a library that is not installed (the build
 *                        links it; only its DT_NEEDED matters)
 *   FAULTY_TWO_ENTRIES   a well-behaved plug-in exporting the entries of
 *                        P-MLO and energy
 *   FAULTY_STANDIN_LIVENESS
 *                        TIMER_BLOCKS that first logs the line the
 *                        daemon's liveness watch writes: standing in for
 *                        a daemon that has one, so that the tool's reading
 *                        of that line is tested where the daemon has none
 * FAULTY_ENTRY names the entry; FAULTY_NO_ARG for the deterministic
 * scheduler's, which takes no argument. Blocking is what these are for. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/period.h"
#include "platform/svc.h"
#include "wlcoord/plugin.h"

#ifdef FAULTY_UNRESOLVED
extern int faulty_no_such_call(uint32_t id);
#endif
#ifdef FAULTY_MISSING_LIB
extern int faulty_gone(void);
#endif

/* Read at run time, so that the compiler cannot turn the store into a
 * trap instruction of its own. */
static int *volatile faulty_nowhere;

#if defined(FAULTY_STANDIN_LIVENESS)
#define FAULTY_TIMER_BLOCKS
#endif

#ifdef FAULTY_TIMER_BLOCKS
static uint32_t faulty_id;
static int faulty_pipe[2] = {-1, -1};

static void faulty_tick(void *arg)
{
    char c;
    (void)arg;
#ifdef FAULTY_STANDIN_LIVENESS
    Dbgf(wcs.dbg, faulty_id, 0, "liveness: service %u (ADMCTRL) has not answered for %u ms",
         (unsigned)faulty_id, 1000u);
#endif
    /* Nobody writes to the pipe: the loop never gets its thread back. */
    if (read(faulty_pipe[0], &c, 1) < 0)
        return;
}
#endif

#ifdef FAULTY_LEAKS_TIMER
static void faulty_work(void *arg) { (void)arg; }

static int faulty_add_timer(uint32_t id)
{
    uint32_t period = plat_period_ms();
    return period == 0 || evloopTimerAdd((int)id, period, period, faulty_work, 0) > 0 ? 0 : -1;
}
#endif

static int faulty_deinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "faulty: deinit");
#ifdef FAULTY_DEINIT_HANGS
    for (;;)
        pause();
#endif
    return 0;
}

static int faulty_reinit(uint32_t id)
{
    Dbgf(wcs.dbg, id, 2, "faulty: reinit");
#ifdef FAULTY_LEAKS_FD
    Dbgf(wcs.dbg, id, 2, "faulty: keeps descriptor %d", open("/dev/null", O_RDONLY | O_CLOEXEC));
#endif
#ifdef FAULTY_NULL_REINIT
    *faulty_nowhere = 1;
#endif
#ifdef FAULTY_LEAKS_TIMER
    return faulty_add_timer(id);
#endif
#ifdef FAULTY_UNRESOLVED
    return faulty_no_such_call(id);
#endif
    return 0;
}

static void faulty_exit(uint32_t id) { Dbgf(wcs.dbg, id, 2, "faulty: exit"); }

static const svc_ops faulty_ops = {0, faulty_deinit, faulty_reinit, faulty_exit};

static int faulty_entry(uint32_t id)
{
    if (svc_register_ops(id, &faulty_ops) != 0)
        return -1;
#ifdef FAULTY_TIMER_BLOCKS
    faulty_id = id;
    if (pipe2(faulty_pipe, O_CLOEXEC) != 0 || evloopTimerAdd((int)id, 100, 0, faulty_tick, 0) < 0)
        return -1;
#endif
#ifdef FAULTY_LEAKS_TIMER
    if (faulty_add_timer(id) != 0)
        return -1;
#endif
#ifdef FAULTY_MISSING_LIB
    if (faulty_gone() != 0)
        return -1;
#endif
#ifdef FAULTY_ENTRY_FAILS
    Dbgf(wcs.dbg, id, 0, "faulty: entry of service %u returns -1 on purpose", (unsigned)id);
    return -1;
#endif
    (void)faulty_nowhere;
    return 0;
}

#ifdef FAULTY_NO_ARG
WLCOORD_PLUGIN_ENTRY int FAULTY_ENTRY(void) { return faulty_entry(FAULTY_ID); }
#else
WLCOORD_PLUGIN_ENTRY int FAULTY_ENTRY(uint32_t id) { return faulty_entry(id); }
#endif

#ifdef FAULTY_TWO_ENTRIES
WLCOORD_PLUGIN_ENTRY int energy_service_init(uint32_t id) { return faulty_entry(id); }
#endif
