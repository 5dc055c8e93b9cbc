/* SPDX-License-Identifier: MIT */
/* Message module: one endpoint per service id 0..5.
 *
 * Endpoint 0 accepts messages from process start. A service endpoint accepts
 * them while a thread of that id exists (from its creation until it ends);
 * what is sent outside that span is dropped and its payload freed. A new
 * thread of an id never receives what was queued for an earlier one.
 * md_do_listen_init_cb(id) hooks the endpoint into event loop `id`; one
 * evloopOnce pass drains what is queued and hands each message to the
 * listeners registered for that endpoint (and, for ids 1..5, to the service
 * side of the control protocol, see svc.h). A payload still attached when
 * the listeners return is freed by the module, exactly once.
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_MD_H
#define PLATFORM_MD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD_API __attribute__((visibility("default")))
#define MD_MAX_IDS 6

/* Control codes carried by MD_MSG_CONTROL messages. */
enum {
    CTRL_START = 0,
    CTRL_REINIT = 1,
    CTRL_DEINIT = 2,
    CTRL_EXIT = 3,
    CTRL_DEINIT_DONE = 4,
};

/* Event kinds and ids. */
#define MD_EVENT_SYSTEM 1u
#define MD_EVENT_MESSAGE 10u
#define MD_SYSTEM_TERMINATE 13u

/* Message types. */
#define MD_MSG_DRIVER 0u
#define MD_MSG_CONTROL 1u

typedef struct md_message {
    struct md_message *md_next; /* 0: module's own */
    uint32_t type;              /* 8 */
    uint32_t value;             /* 12 */
    uint32_t md_src;            /* 16: module's own; read md_msg_get_src_service */
    uint32_t md_dst;            /* 20: module's own */
    void *payload;              /* 24: heap buffer or null */
} md_message;

typedef struct md_event {
    void *md_priv;              /* 0: module's own */
    uint64_t md_seq;            /* 8: module's own */
    uint32_t event_id;          /* 16 */
    uint32_t kind;              /* 20 */
    uint64_t md_res;            /* 24: module's own */
    md_message *msg;            /* 32: set for MD_EVENT_MESSAGE, may be null */
} md_event;

/* Layout fixed by the interface. The offsets are those of LP64; on a
 * 32-bit target the pointer-sized fields are 4 bytes wide, which moves the
 * fields of md_message that follow md_next 4 bytes down (type 4, value 8,
 * payload 20), while md_event keeps its offsets: its 64-bit fields are
 * 8-byte aligned on every supported CPU (MIPS o32, ARM EABI, LP64). */
#ifdef __cplusplus
#define MD_LAYOUT_ASSERT(c, m) static_assert(c, m)
#else
#define MD_LAYOUT_ASSERT(c, m) _Static_assert(c, m)
#endif
MD_LAYOUT_ASSERT(offsetof(md_message, type) == sizeof(void *), "md_message.type at 8 (LP64)");
MD_LAYOUT_ASSERT(offsetof(md_message, value) == sizeof(void *) + 4, "md_message.value at 12 (LP64)");
MD_LAYOUT_ASSERT(offsetof(md_message, payload) == sizeof(void *) + 16, "md_message.payload at 24 (LP64)");
MD_LAYOUT_ASSERT(offsetof(md_event, event_id) == 16, "md_event.event_id at 16");
MD_LAYOUT_ASSERT(offsetof(md_event, kind) == 20, "md_event.kind at 20");
MD_LAYOUT_ASSERT(offsetof(md_event, msg) == 32, "md_event.msg at 32");
#undef MD_LAYOUT_ASSERT

typedef void (*md_event_cb)(md_event *e);

/* Creates (or re-opens for the calling thread) endpoint `id`. Returns 0, -1. */
MD_API int md_init(int id);

/* Hooks endpoint `id` into event loop `id`. Returns 0, -1. */
MD_API int md_do_listen_init_cb(int id);

/* Runs `cb` on the thread of loop `id` for every event of `kind` and
 * `event_id` reaching endpoint `id` (MD_EVENT_MESSAGE: event id 0 is every
 * message). Returns 0, -1 (bad id, null callback, table full). */
MD_API int md_listen_table_register(int id, uint32_t kind, uint32_t event_id, md_event_cb cb);

/* Queues a control message from `src` to `dst`. Returns 0, -1 when dropped. */
MD_API int md_send_ctrl_msg_to_service(uint32_t src, uint32_t dst, uint32_t code);

/* Queues a control message from 0 to every service endpoint 1..5.
 * Returns the number of endpoints that took it. */
MD_API int md_send_ctrl_msg_to_all_service(uint32_t code);

/* Sender id of a message. */
MD_API uint32_t md_msg_get_src_service(const md_message *m);

/* Driver payloads: allocated through the module, which records their length
 * so the driver link never reads past the buffer whatever the netlink header
 * inside claims. Free with md_payload_free (never with free()). */
MD_API void *md_payload_alloc(size_t len);
MD_API size_t md_payload_len(const void *payload);
MD_API void md_payload_free(void *payload);

/* Queues an MD_MSG_DRIVER message from service `src` to endpoint 0; the
 * module takes the payload (from md_payload_alloc) in every case.
 * Returns 0, -1 when dropped. */
MD_API int md_send_driver_msg(uint32_t src, uint32_t value, void *payload);

/* Queues a message of any type from `src` to `dst`; `payload` is a malloc'd
 * buffer or null (an MD_MSG_DRIVER payload must come from md_payload_alloc).
 * The module takes the payload in every case. Returns 0, -1 when dropped. */
MD_API int md_send_msg(uint32_t src, uint32_t dst, uint32_t type, uint32_t value, void *payload);

/* Raises MD_SYSTEM_TERMINATE on endpoint 0 (the platform asks the daemon to
 * end). Returns 0. */
MD_API int md_raise_terminate(void);

#ifdef __cplusplus
}
#endif

#endif
