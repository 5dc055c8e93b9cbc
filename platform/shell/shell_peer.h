/* Owner of the peer of a loopback TCP connection (internal).
 *
 * Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) for
 * the socket at the other end of `fd` -- the one whose local address is
 * our peer's and whose remote address is ours -- and reads its owner's uid.
 * Where the kernel has no socket diagnostics, the same socket's line in
 * /proc/net/tcp gives the uid.
 * Thread safety: may be called from any thread.
 */
#ifndef PLATFORM_SHELL_PEER_H
#define PLATFORM_SHELL_PEER_H

#include <stddef.h>
#include <sys/types.h>

/* Returns 0 and sets *uid; -1 with the reason in why[0..cap). */
int sh_peer_uid(int fd, uid_t *uid, char *why, size_t cap);

#endif
