/* SPDX-License-Identifier: MIT */
/* Frames of the driver link (internal to libwcplat and wlcoord-drvsim).
 *
 * One SOCK_SEQPACKET packet carries one or more netlink-style messages: an
 * nlmsghdr, then netlink attributes (nlattr, 4-byte aligned), or for a
 * PAYLOAD message a fixed 8-byte header and the service's own netlink
 * message. docs/driver-link.md describes the protocol.
 *
 * The parser never trusts a length it has not checked against the bytes it
 * was handed, reads fields with memcpy (the buffer need not be aligned) and
 * copies what it accepts into a wcdl_msg. It keeps no state: any thread.
 */
#ifndef PLATFORM_WLANIF_FRAME_H
#define PLATFORM_WLANIF_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "wlcoord/state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WCDL_VERSION 1u
/* Largest packet either side sends or accepts. */
#define WCDL_MAX_FRAME (64u * 1024u + 64u)
/* Largest service payload that fits in one PAYLOAD message. */
#define WCDL_MAX_PAYLOAD (64u * 1024u)
#define WCDL_MAX_BANDS   8
#define WCDL_BAND_LEN    24
#define WCDL_IF_DATA_LEN 20

/* Message types (nlmsg_type; below 0x10 is netlink's own). */
enum {
    WCDL_HELLO = 0x10,     /* daemon -> driver: VERSION, [SYNCED]; seq names the attempt */
    WCDL_HELLO_ACK = 0x11, /* driver -> daemon: VERSION; seq of the HELLO answered */
    WCDL_WIPHY_NEW = 0x12, /* driver -> daemon: WIPHY_NAME, WIPHY_INDEX, [BANDS] */
    WCDL_WIPHY_DEL = 0x13, /* driver -> daemon: WIPHY_NAME */
    WCDL_IF_NEW = 0x14,    /* driver -> daemon: WIPHY_INDEX, IFNAME, [IF_DATA] */
    WCDL_IF_DEL = 0x15,    /* driver -> daemon: WIPHY_NAME, IFNAME */
    WCDL_PAYLOAD = 0x16,   /* daemon -> driver: wcdl_payload_hdr + netlink message */
};

/* Attributes. */
enum {
    WCDL_A_UNSPEC = 0,
    WCDL_A_VERSION = 1,     /* u32 */
    WCDL_A_WIPHY_NAME = 2,  /* string, 1..9 characters and its terminator */
    WCDL_A_WIPHY_INDEX = 3, /* s32 */
    WCDL_A_BANDS = 4,       /* nested: up to WCDL_MAX_BANDS x WCDL_A_BAND */
    WCDL_A_IFNAME = 5,      /* string, 1..11 characters and its terminator */
    WCDL_A_IF_DATA = 6,     /* 20 bytes */
    /* u32, in a HELLO: 1 when the daemon holds every report of this
     * connection, so the driver need not announce its state again */
    WCDL_A_SYNCED = 7,
    WCDL_A_MAX = 8,
};
#define WCDL_A_BAND 1 /* inside WCDL_A_BANDS: 24 bytes */

/* Fixed header of a PAYLOAD message, right after the nlmsghdr. */
typedef struct wcdl_payload_hdr {
    uint32_t src;   /* sending service id */
    uint32_t value; /* value of the service's driver message */
} wcdl_payload_hdr;

/* A message as accepted by wcdl_parse: everything copied out. */
typedef struct wcdl_msg {
    uint16_t type;
    uint32_t seq;
    uint32_t present; /* bit n: attribute n was seen */
    uint32_t version;
    uint32_t synced; /* HELLO */
    char wiphy[WC_WIPHY_NAME_LEN];
    int32_t wiphy_len;
    int32_t wiphy_index;
    char ifname[WC_IFACE_NAME_LEN];
    int32_t ifname_len;
    uint8_t if_data[WCDL_IF_DATA_LEN];
    uint32_t nbands;
    uint8_t bands[WCDL_MAX_BANDS][WCDL_BAND_LEN];
    uint32_t src, value;    /* PAYLOAD */
    const uint8_t *payload; /* PAYLOAD: points into the parsed buffer */
    uint32_t payload_len;
} wcdl_msg;

/* Steps through the messages of one packet. `*off` starts at 0. Returns 1
 * with the message at buf + *msg_off, *msg_len bytes (its nlmsg_len, checked
 * against the packet); 0 at the end; -1 with *err set for a malformed
 * header (the rest of the packet cannot be trusted). */
int wcdl_next(const uint8_t *buf, size_t len, size_t *off, size_t *msg_off, size_t *msg_len,
              const char **err);

/* Validates one message (as found by wcdl_next) against the policy of its
 * type and copies it into *m. Returns 0, or -1 with *err set (unknown type,
 * bad attribute, missing attribute). */
int wcdl_parse(const uint8_t *msg, size_t len, wcdl_msg *m, const char **err);

/* Checks a service's netlink message of `len` buffer bytes: its nlmsg_len
 * must be at least a header and at most `len`. Returns nlmsg_len, or 0 with
 * *err set. */
size_t wcdl_check_service_nl(const void *payload, size_t len, const char **err);

/* Builder: appends to a caller's buffer; overflow sets `err` and every later
 * call does nothing. */
typedef struct wcdl_buf {
    uint8_t *b;
    size_t cap;
    size_t len;
    size_t msg; /* offset of the message being built */
    int err;
} wcdl_buf;

void wcdl_begin(wcdl_buf *w, uint16_t type, uint32_t seq);
void wcdl_put(wcdl_buf *w, uint16_t attr, const void *data, size_t len);
void wcdl_put_u32(wcdl_buf *w, uint16_t attr, uint32_t v);
void wcdl_put_str(wcdl_buf *w, uint16_t attr, const char *s);
size_t wcdl_nest_begin(wcdl_buf *w, uint16_t attr);
void wcdl_nest_end(wcdl_buf *w, size_t at);
/* Appends raw bytes (the PAYLOAD header and message). */
void wcdl_put_raw(wcdl_buf *w, const void *data, size_t len);
/* Closes the message (sets nlmsg_len). Returns 0, -1 on overflow. */
int wcdl_end(wcdl_buf *w);

#ifdef __cplusplus
}
#endif

#endif
