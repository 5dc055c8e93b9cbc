/* Per-thread generations of the platform (internal to libwcplat).
 *
 * A thread gets a generation with its first platform call that names a
 * service id (dbgInit1, md_init, evloopRunPrepare). Everything the platform
 * keeps for that thread (loop registrations and timers on any loop, shell
 * menus it added, its endpoint queue, listeners and control handlers, its
 * loop's abort flag) belongs to the generation and is torn down when the
 * thread ends, by the exit hooks below, on the ending thread.
 */
#ifndef PLATFORM_RUNTIME_GEN_H
#define PLATFORM_RUNTIME_GEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the calling thread a generation for service `id` if it has none.
 * A thread that registers something before naming an id gets an anonymous
 * generation (id -1); its first later call naming an id >= 0 sets the id.
 * Returns its token. */
uint64_t gen_enter(int id);

/* Service id of the calling thread's generation, or -1 when it has none. */
int gen_thread_id(void);

/* Token of the calling thread's generation: unique for the life of the
 * process, never 0; 0 when the thread has none. */
uint64_t gen_thread_token(void);

/* Called on a thread that had a generation, as it ends, with its id and
 * token. Hooks run in the reverse order of registration. At most 16. */
typedef void (*gen_exit_fn)(int id, uint64_t token);
int gen_on_thread_exit(gen_exit_fn fn);

#ifdef __cplusplus
}

/* The calling thread's generation record (gen.cc), for the inline fast path
 * below: a thread's token never changes while it lives. */
struct gen_tls {
    uint64_t token;
    int id;
    int dispatching;  /* loop id this thread is dispatching in evloopOnce, -1 none */
};
extern __thread gen_tls gen_tls_self __attribute__((tls_model("initial-exec")));

/* gen_enter(id) without a call once the thread has its generation and id. */
static inline uint64_t gen_enter_fast(int id)
{
    const gen_tls *g = &gen_tls_self;
    if (__builtin_expect(g->token != 0 && (g->id >= 0 || id < 0), 1))
        return g->token;
    return gen_enter(id);
}

/* Loop id the calling thread is dispatching (inside evloopOnce), -1 none. */
static inline int gen_dispatching(void) { return gen_tls_self.dispatching; }
#endif

#endif
