/* SPDX-License-Identifier: MIT */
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

/* Loop id the calling thread is dispatching (inside evloopOnce), -1 none;
 * set by evloopOnce around its dispatch. */
int gen_dispatching(void);
void gen_set_dispatching(int id);

#ifdef __cplusplus
}
#endif

#endif
