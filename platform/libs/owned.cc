// SPDX-License-Identifier: MIT
// Per-thread ownership of the small libraries' state (see libs_internal.h).
//
// One exit hook, registered with the runtime on the first open, closes what
// the ending thread still holds. A slot is closed only when it still holds
// the ending thread's token: a newer thread of the same id keeps its own.
#include <pthread.h>

#include "libs_internal.h"

namespace {

// Stands for a thread that has no generation (tests calling straight in):
// its state is closed only explicitly.
constexpr uint64_t NO_THREAD_TOKEN = ~uint64_t{0};

pthread_once_t hook_once = PTHREAD_ONCE_INIT;

void close_if_owned(libs_owned *o, int id, uint64_t token)
{
    if (id < 0 || id >= WC_MAX_SERVICES)
        return;
    uint64_t expected = token;
    if (__atomic_compare_exchange_n(&o->token[id], &expected, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        Dbgf(wcs.dbg, id, 2, "%s of service %d closed: its thread ended", o->what, id);
}

// Scans every id: a thread may have opened state for an id other than its
// own (unusual, but it must not outlive the thread either).
void on_thread_exit(int, uint64_t token)
{
    for (int id = 0; id < WC_MAX_SERVICES; ++id) {
        close_if_owned(&db_service_conns, id, token);
        close_if_owned(&mesh_ifaces, id, token);
    }
}

void register_hook(void) { gen_on_thread_exit(on_thread_exit); }

}  // namespace

bool libs_owned_open(libs_owned *o, int id)
{
    pthread_once(&hook_once, register_hook);
    uint64_t token = gen_thread_token();
    if (token == 0)
        token = NO_THREAD_TOKEN;
    return __atomic_exchange_n(&o->token[id], token, __ATOMIC_ACQ_REL) != 0;
}

bool libs_owned_close(libs_owned *o, int id)
{
    return __atomic_exchange_n(&o->token[id], 0, __ATOMIC_ACQ_REL) != 0;
}

bool libs_owned_is_open(const libs_owned *o, int id)
{
    return __atomic_load_n(&o->token[id], __ATOMIC_ACQUIRE) != 0;
}
