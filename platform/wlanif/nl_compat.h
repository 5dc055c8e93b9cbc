/* SPDX-License-Identifier: MIT */
/* The few calls where the two netlink libraries of the nl80211 link differ
 * (internal to libwcplat; the VM tests' hwsim tool uses it too): libnl-genl-3
 * (Debian, most distributions) and OpenWrt's libnl-tiny, which keeps
 * libnl's names for what it has but lacks some calls. The build defines
 * WLCOORD_LIBNL_TINY for libnl-tiny (CMake WLCOORD_NETLINK). Everything
 * else of the link is written once, against the calls both have.
 *
 * libnl-tiny does not report NLM_F_DUMP_INTR either: the link looks at the
 * flag of each dump part itself, with both.
 */
#ifndef PLATFORM_WLANIF_NL_COMPAT_H
#define PLATFORM_WLANIF_NL_COMPAT_H

#include <errno.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>

#ifdef WLCOORD_LIBNL_TINY
/* The port id that libnl fills in itself. */
#define WL_NL_AUTO_PORT NL_AUTO_PID
#else
#define WL_NL_AUTO_PORT NL_AUTO_PORT
#endif

/* Completes a message (port, sequence, flags) and sends it. Returns the
 * bytes sent or a libnl error. */
static inline int wl_nl_send(struct nl_sock *sk, struct nl_msg *msg)
{
#ifdef WLCOORD_LIBNL_TINY
    return nl_send_auto_complete(sk, msg);
#else
    return nl_send_auto(sk, msg);
#endif
}

/* Reads what is queued on a non-blocking socket and hands it to `cb`.
 * Returns > 0 when messages were read, 0 when none was queued, or a libnl
 * error (-NLE_NOMEM for ENOBUFS: the socket overran and messages were
 * lost). libnl-tiny's nl_recvmsgs returns 0 both when it read and when
 * there was nothing: a peek tells the two apart. */
static inline int wl_nl_recv_ready(struct nl_sock *sk, struct nl_cb *cb)
{
#ifdef WLCOORD_LIBNL_TINY
    char c;
    if (recv(nl_socket_get_fd(sk), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -nl_syserr2nlerr(errno);
    int err = nl_recvmsgs(sk, cb);
    return err < 0 ? err : 1;
#else
    return nl_recvmsgs_report(sk, cb);
#endif
}

#endif
