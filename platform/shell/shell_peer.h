/* SPDX-License-Identifier: MIT */
/* Owners of loopback TCP sockets, from the kernel's socket diagnostics
 * (NETLINK_SOCK_DIAG, inet_diag), or /proc/net/tcp{,6} where the kernel has
 * none (internal; the shell and wlcoord-cli).
 *
 * The uid the kernel reports is only worth something for a socket that
 * still has an owner: a time-wait or orphaned socket reports uid 0 and
 * inode 0, whoever created it.
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_SHELL_PEER_H
#define PLATFORM_SHELL_PEER_H

#include <netinet/in.h>
#include <stddef.h>
#include <sys/types.h>

struct sh_tcp_sock {
    uid_t uid;
    unsigned state; /* TCP_ESTABLISHED, TCP_LISTEN, ... (netinet/tcp.h) */
    unsigned inode; /* 0: no socket file holds it any more (or not yet accepted) */
};

/* The socket bound to `local` and connected to `remote`. Returns 0 and
 * fills *out; -1 with the reason in why[0..cap). */
int sh_tcp_lookup(const sockaddr_in *local, const sockaddr_in *remote, sh_tcp_sock *out, char *why,
                  size_t cap);

/* Calls visit(sock, arg) for every listening socket that can take a
 * connection to 127.0.0.1:port (bound to 127.0.0.1, 0.0.0.0, :: or
 * ::ffff:127.0.0.1). Returns how many, or -1 with the reason in why. */
int sh_tcp_listeners(int port, void (*visit)(const sh_tcp_sock *, void *), void *arg, char *why,
                     size_t cap);

/* Owner of the peer of the accepted connection `fd`: 0 and *uid only when
 * the peer's socket is alive and owned (established or half-closed, with a
 * socket file); -1 with the reason in why otherwise. */
int sh_peer_uid(int fd, uid_t *uid, char *why, size_t cap);

/* Owner of the other end of the connected Unix socket `fd` (SO_PEERCRED:
 * the credentials the peer had when it connected or, on a client's socket,
 * when the server called listen). 0 and *uid, or -1 with the reason. */
int sh_unix_peer_uid(int fd, uid_t *uid, char *why, size_t cap);

#endif
