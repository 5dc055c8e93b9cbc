// SPDX-License-Identifier: MIT
// Helpers shared by the small libraries (internal to libwcplat).
#pragma once

#include <stdint.h>

#include "platform/dbg.h"
#include "runtime/gen.h"
#include "wlcoord/state.h"

// Service id of the calling thread for log lines: its generation's id, or 0
// (the main thread's) when it has none.
static inline int libs_caller_id(void)
{
    int id = gen_thread_id();
    return id >= 0 && id < WC_MAX_SERVICES ? id : 0;
}

// State of ids 0..5 that belongs to the thread that opened it, so that it
// closes when that thread ends (a connection does not outlive its thread).
// A slot holds the opening thread's generation token, 0 when closed.
struct libs_owned {
    const char *what;  // for the log line at thread end
    uint64_t token[WC_MAX_SERVICES];
};

// Marks `id` (0..5) open for the calling thread. Returns true when it was
// open already.
bool libs_owned_open(libs_owned *o, int id);
// Closes `id`; returns true when it was open.
bool libs_owned_close(libs_owned *o, int id);
bool libs_owned_is_open(const libs_owned *o, int id);

// The tables whose slots close at thread end (defined by their libraries).
extern libs_owned db_service_conns;
extern libs_owned mesh_ifaces;
