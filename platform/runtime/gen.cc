// SPDX-License-Identifier: MIT
// Per-thread generations. A thread's generation starts with its first
// platform call that names a service id and ends with the thread: the
// pthread key destructor runs the exit hooks on the ending thread, so every
// module can drop what that thread registered before anything else can
// reuse its id.
#include "gen.h"

#include <pthread.h>

#include "ubus/ubus.h"
#include "internal.h"

namespace {

constexpr int MAX_HOOKS = 16;

// The calling thread's generation.
struct gen_tls {
    uint64_t token;  // 0: none yet
    int id;
    int dispatching;  // loop id inside evloopOnce, -1 none
};
// Initial-exec: the crash report's signal handler reads the id.
__thread gen_tls gen_tls_self __attribute__((tls_model("initial-exec"))) = {0, -1, -1};

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t gen_key;
uint64_t token_counter;  // atomic

pthread_mutex_t hooks_lock = PTHREAD_MUTEX_INITIALIZER;
gen_exit_fn hooks[MAX_HOOKS];
int hook_count;  // atomic (read by ending threads without the lock)

void run_exit_hooks(void *)
{
    gen_tls *g = &gen_tls_self;
    const uint64_t token = g->token;
    const int id = g->id;
    if (token == 0)
        return;
    // The token stays valid while the hooks run: they may ask whether the
    // ending thread is the one running a loop.
    const int n = __atomic_load_n(&hook_count, __ATOMIC_ACQUIRE);
    for (int i = n - 1; i >= 0; --i) {
        gen_exit_fn fn = __atomic_load_n(&hooks[i], __ATOMIC_ACQUIRE);
        if (fn)
            fn(id, token);
    }
    g->token = 0;
    g->id = -1;
}

void make_key() { pthread_key_create(&gen_key, run_exit_hooks); }

}  // namespace

extern "C" uint64_t gen_enter(int id)
{
    gen_tls *g = &gen_tls_self;
    if (g->token != 0) {
        if (g->id < 0 && id >= 0) {
            g->id = id;
            plat_ubus_thread_began(id);
        }
        return g->token;
    }
    pthread_once(&key_once, make_key);
    g->token = __atomic_add_fetch(&token_counter, 1, __ATOMIC_RELAXED);
    g->id = id;
    // Any non-null value makes the destructor run when the thread ends.
    pthread_setspecific(gen_key, g);
    if (id >= 0)
        plat_ubus_thread_began(id);  // a service thread's first call: the bus event "created"
    crash_thread_start(nullptr);     // its signal stack
    return g->token;
}

extern "C" int gen_thread_id(void) { return gen_tls_self.token ? gen_tls_self.id : -1; }

extern "C" uint64_t gen_thread_token(void) { return gen_tls_self.token; }

extern "C" int gen_dispatching(void) { return gen_tls_self.dispatching; }

extern "C" void gen_set_dispatching(int id) { gen_tls_self.dispatching = id; }

extern "C" int gen_on_thread_exit(gen_exit_fn fn)
{
    if (!fn)
        return -1;
    pthread_mutex_lock(&hooks_lock);
    int n = __atomic_load_n(&hook_count, __ATOMIC_RELAXED);
    for (int i = 0; i < n; ++i) {
        if (hooks[i] == fn) {
            pthread_mutex_unlock(&hooks_lock);
            return 0;
        }
    }
    if (n == MAX_HOOKS) {
        pthread_mutex_unlock(&hooks_lock);
        return -1;
    }
    __atomic_store_n(&hooks[n], fn, __ATOMIC_RELEASE);
    __atomic_store_n(&hook_count, n + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&hooks_lock);
    return 0;
}
