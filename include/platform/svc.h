/* SPDX-License-Identifier: MIT */
/* Service side of the control protocol, for plug-ins and the built-in ERP
 * body. The library handles the control messages that reach endpoints 1..5:
 *
 *   CTRL_START        the service's start handler runs (start-up never sends it)
 *   CTRL_DEINIT       deinit runs, then CTRL_DEINIT_DONE goes to service 0,
 *                     even when deinit failed; a repeat is harmless
 *   CTRL_REINIT       init runs again; on success bit id of init_done is set
 *   CTRL_EXIT         the exit handler runs, then loop id is aborted
 *
 * Bit id of init_done is first set once the service's set-up has completed
 * (evloopRunPrepare(id)), unless a deinitialise cycle is pending (CTRL_DEINIT
 * broadcast, no CTRL_REINIT yet): then only the coming CTRL_REINIT sets it.
 * When a service thread ends its bit is cleared, and a pending cycle that was
 * waiting for it still completes; a cycle that finds no service bit set
 * completes at once. A CTRL_DEINIT broadcast while a cycle is pending joins
 * it, and each service reports once per cycle.
 *
 * Handlers run on the service's own thread, inside evloopOnce(id).
 */
#ifndef PLATFORM_SVC_H
#define PLATFORM_SVC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SVC_API __attribute__((visibility("default")))

typedef struct svc_ops {
    void (*start)(uint32_t id);   /* CTRL_START; may be null */
    int (*deinit)(uint32_t id);   /* CTRL_DEINIT; 0 = success; may be null */
    int (*reinit)(uint32_t id);   /* CTRL_REINIT; 0 = success; may be null */
    void (*exit)(uint32_t id);    /* CTRL_EXIT, before the loop is aborted; may be null */
} svc_ops;

/* Registers the handlers of service `id` (1..5) for the calling thread's
 * generation; `ops` must stay valid until the thread ends. Returns 0, -1. */
SVC_API int svc_register_ops(uint32_t id, const svc_ops *ops);

/* Non-zero while a deinitialise cycle is pending: from a CTRL_DEINIT
 * broadcast to the CTRL_REINIT broadcast. */
SVC_API int svc_cycle_pending(void);

/* The result of the last reinit of service `id` (1..5) when it failed,
 * else 0. Such a service stays deinitialised, its thread running, until the
 * next cycle's reinit succeeds or its thread ends. Any thread. */
SVC_API int svc_reinit_failed(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
