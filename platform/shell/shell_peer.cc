// SPDX-License-Identifier: MIT
// Socket owners through the kernel's socket diagnostics, or /proc/net/tcp
// on a kernel without them.
#include "shell/shell_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

sh_tcp_sock info_of(const inet_diag_msg *d)
{
    return sh_tcp_sock{(uid_t)d->idiag_uid, d->idiag_state, d->idiag_inode};
}

// Kernels built without socket diagnostics (CONFIG_INET_DIAG is often left
// out on small boards, and user-mode emulation does not carry the family)
// still list every TCP socket in /proc/net/tcp{,6} with its state, owner and
// inode. Each line is handed to each(d) as the answer the diagnostics would
// give. An address is printed as the 32-bit numbers of its network-order
// bytes in the kernel's byte order, which is not ours under emulation of a
// CPU of the other order: a line whose words read differently swapped is
// handed on in both readings. The callers match loopback or wildcard
// addresses only, which no swapped reading of another local address equals.
template <typename Each>
int proc_diag(uint8_t family, uint32_t states, Each each, char *why, size_t cap)
{
    const char *path = family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    FILE *f = fopen(path, "re");
    if (!f) {
        int err = errno;
        snprintf(why, cap, "socket diagnostics unavailable, %s: %s", path, strerror(err));
        return err;
    }
    char line[512];
    const int words = family == AF_INET6 ? 4 : 1;
    while (fgets(line, sizeof line, f)) {
        // "  sl  local_address rem_address   st tx:rx tr:when retrnsmt   uid  timeout inode"
        char src[33], dst[33];
        unsigned sport, dport, st;
        unsigned long uid, inode;
        if (sscanf(
                line,
                " %*u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %2X %*X:%*X %*X:%*X %*X %lu %*d %lu",
                src, &sport, dst, &dport, &st, &uid, &inode) != 7 ||
            strlen(src) != (size_t)words * 8 || strlen(dst) != (size_t)words * 8 || st >= 32 ||
            !(states & (1u << st)))
            continue;
        inet_diag_msg d{};
        d.idiag_family = family;
        d.idiag_state = (uint8_t)st;
        d.idiag_uid = (uint32_t)uid;
        d.idiag_inode = (uint32_t)inode;
        d.id.idiag_sport = htons((uint16_t)sport);
        d.id.idiag_dport = htons((uint16_t)dport);
        for (int w = 0; w < words; w++) {
            char a[9], b[9];
            memcpy(a, src + 8 * w, 8);
            memcpy(b, dst + 8 * w, 8);
            a[8] = b[8] = '\0';
            d.id.idiag_src[w] = (uint32_t)strtoul(a, nullptr, 16);
            d.id.idiag_dst[w] = (uint32_t)strtoul(b, nullptr, 16);
        }
        each(&d);
        inet_diag_msg swapped = d;
        bool differs = false;
        for (int w = 0; w < words; w++) {
            swapped.id.idiag_src[w] = __builtin_bswap32(d.id.idiag_src[w]);
            swapped.id.idiag_dst[w] = __builtin_bswap32(d.id.idiag_dst[w]);
            differs |= swapped.id.idiag_src[w] != d.id.idiag_src[w] ||
                       swapped.id.idiag_dst[w] != d.id.idiag_dst[w];
        }
        if (differs)
            each(&swapped);
    }
    fclose(f);
    return 0;
}

// Sends one request and hands every socket of the answer to each(d).
// A dump ends with NLMSG_DONE; an exact lookup with its one answer.
// Returns 0, or the errno of what failed with the reason in why.
template <typename Each>
int diag(uint8_t family, uint32_t states, bool dump, const inet_diag_sockid &id, Each each,
         char *why, size_t cap)
{
    fd_guard nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) {
        int err = errno;
        if (err == EPROTONOSUPPORT || err == EAFNOSUPPORT)
            return proc_diag(family, states, each, why, cap);
        snprintf(why, cap, "socket diagnostics unavailable: %s", strerror(err));
        return err;
    }
    timeval tv{2, 0};  // the kernel answers at once; this only bounds a broken kernel
    setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    msg.nh.nlmsg_seq = 1;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = states;
    msg.req.id = id;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) <
        0) {
        int err = errno;
        snprintf(why, cap, "socket diagnostics request: %s", strerror(err));
        return err;
    }
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n;
        do
            n = recv(nl.fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            int err = n < 0 ? errno : EPROTO;
            snprintf(why, cap, "socket diagnostics answer: %s", strerror(err));
            return err;
        }
        size_t left = (size_t)n;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) ? -e->error : EPROTO;
                snprintf(why, cap, "socket not found: %s", strerror(err));
                return err ? err : EPROTO;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                each(static_cast<const inet_diag_msg *>(NLMSG_DATA(h)));
        }
        if (!dump)
            return 0;
    }
}

bool same(const inet_diag_sockid &a, const inet_diag_sockid &b)
{
    return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
           a.idiag_src[0] == b.idiag_src[0] && a.idiag_dst[0] == b.idiag_dst[0];
}

}  // namespace

int sh_tcp_lookup(const sockaddr_in *local, const sockaddr_in *remote, sh_tcp_sock *out, char *why,
                  size_t cap)
{
    inet_diag_sockid id{};
    id.idiag_sport = local->sin_port;
    id.idiag_dport = remote->sin_port;
    id.idiag_src[0] = local->sin_addr.s_addr;
    id.idiag_dst[0] = remote->sin_addr.s_addr;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    auto each = [&](const inet_diag_msg *d) {
        if (!found && same(d->id, id)) {  // exactly this 4-tuple, nothing near it
            *out = info_of(d);
            found = true;
        }
    };
    if (diag(AF_INET, ~0u, false, id, each, why, cap) != 0)
        return -1;
    if (!found) {
        snprintf(why, cap, "socket not found");
        return -1;
    }
    return 0;
}

int sh_tcp_listeners(int port, void (*visit)(const sh_tcp_sock *, void *), void *arg, char *why,
                     size_t cap)
{
    const uint16_t want = htons((uint16_t)port);
    const uint32_t loop4 = htonl(INADDR_LOOPBACK);
    int count = 0;
    inet_diag_sockid none{};
    none.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    none.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto each4 = [&](const inet_diag_msg *d) {
        uint32_t a = d->id.idiag_src[0];
        if (d->id.idiag_sport == want && (a == loop4 || a == htonl(INADDR_ANY))) {
            sh_tcp_sock s = info_of(d);
            visit(&s, arg);
            count++;
        }
    };
    if (diag(AF_INET, 1u << TCP_LISTEN, true, none, each4, why, cap) != 0)
        return -1;
    // A dual-stack IPv6 listener takes IPv4 connections too.
    auto each6 = [&](const inet_diag_msg *d) {
        const uint32_t *a = d->id.idiag_src;
        bool any = !a[0] && !a[1] && !a[2] && !a[3];
        bool mapped = !a[0] && !a[1] && a[2] == htonl(0xffff) && a[3] == loop4;
        if (d->id.idiag_sport == want && (any || mapped)) {
            sh_tcp_sock s = info_of(d);
            visit(&s, arg);
            count++;
        }
    };
    // (A kernel without IPv6 has no such listener to tell of.)
    int err = diag(AF_INET6, 1u << TCP_LISTEN, true, none, each6, why, cap);
    if (err != 0 && err != ENOENT && err != EAFNOSUPPORT)
        return -1;
    return count;
}

int sh_unix_peer_uid(int fd, uid_t *uid, char *why, size_t cap)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        snprintf(why, cap, "SO_PEERCRED: %s", strerror(errno));
        return -1;
    }
    if (cred.pid <= 0) {  // no process stood behind the peer
        snprintf(why, cap, "the peer has no credentials");
        return -1;
    }
    *uid = cred.uid;
    return 0;
}

int sh_peer_uid(int fd, uid_t *uid, char *why, size_t cap)
{
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET) {
        snprintf(why, cap, "getsockname: %s", strerror(errno));
        return -1;
    }
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        snprintf(why, cap, "getpeername: %s", strerror(errno));
        return -1;
    }
    // The peer's own end of this connection: bound to its address,
    // connected to ours.
    sh_tcp_sock s;
    char lookup[120];
    if (sh_tcp_lookup(&peer, &local, &s, lookup, sizeof lookup) != 0) {
        snprintf(why, cap, "peer %s", lookup);
        return -1;
    }
    // A peer that has gone (time-wait, orphaned) is reported as uid 0 with
    // no socket file; only a socket someone still holds names its owner.
    // Half-closed (the peer shut down writing, as "nc -N" does) is alive.
    bool live = s.state == TCP_ESTABLISHED || s.state == TCP_FIN_WAIT1 || s.state == TCP_FIN_WAIT2;
    if (!live || s.inode == 0) {
        snprintf(why, cap, "the peer's socket is no longer held by anyone (state %u, inode %u)",
                 s.state, s.inode);
        return -1;
    }
    *uid = s.uid;
    return 0;
}
