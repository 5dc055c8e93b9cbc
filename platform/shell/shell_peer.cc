// Peer owner lookup through the kernel's socket diagnostics, or
// /proc/net/tcp on a kernel without them.
#include "shell/shell_peer.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// One socket's line of /proc/net/tcp. The kernel prints an address as the
// 32-bit number of its network-order bytes in its own byte order, a port
// as a number.
struct tcp_line {
    unsigned laddr, lport, raddr, rport;
    unsigned long uid, inode;
};

bool parse_tcp_line(const char *line, tcp_line *t)
{
    return sscanf(line, " %*u: %8X:%4X %8X:%4X %*2X %*X:%*X %*X:%*X %*X %lu %*d %lu", &t->laddr,
                  &t->lport, &t->raddr, &t->rport, &t->uid, &t->inode) == 6;
}

// Kernels built without socket diagnostics (CONFIG_INET_DIAG is often left
// out on small boards) still list every TCP socket in /proc/net/tcp with
// its owner's uid. Our own end of the connection is the line with the
// inode of `fd`; it shows both addresses as this kernel prints them, so the
// peer's end -- bound to our remote address and port, connected to our
// local ones -- is found by comparing printed numbers with printed numbers,
// whatever the kernel's byte order. A line longer than the buffer (never
// seen: the lines are padded to 150 characters) is read as pieces that
// match nothing.
int peer_uid_from_proc(int fd, uid_t *uid, char *why, size_t cap)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, cap, "socket diagnostics unavailable, fstat: %s", strerror(errno));
        return -1;
    }
    FILE *f = fopen("/proc/net/tcp", "re");
    if (!f) {
        snprintf(why, cap, "socket diagnostics unavailable, /proc/net/tcp: %s", strerror(errno));
        return -1;
    }
    char line[512];
    tcp_line own{}, t{};
    bool have_own = false, found = false;
    while (!have_own && fgets(line, sizeof line, f))
        have_own = parse_tcp_line(line, &own) && own.inode == (unsigned long)st.st_ino;
    if (have_own) {
        rewind(f);
        while (!found && fgets(line, sizeof line, f))
            found = parse_tcp_line(line, &t) && t.laddr == own.raddr && t.lport == own.rport &&
                    t.raddr == own.laddr && t.rport == own.lport;
    }
    fclose(f);
    if (!found) {
        snprintf(why, cap, "socket diagnostics unavailable, %s not in /proc/net/tcp",
                 have_own ? "peer socket" : "this connection");
        return -1;
    }
    *uid = (uid_t)t.uid;
    return 0;
}

} // namespace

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

    fd_guard nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0 && (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT))
        return peer_uid_from_proc(fd, uid, why, cap);
    if (nl.fd < 0) {
        snprintf(why, cap, "socket diagnostics unavailable: %s", strerror(errno));
        return -1;
    }
    timeval tv{2, 0};   // the kernel answers at once; this only bounds a broken kernel
    setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.nh.nlmsg_seq = 1;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The socket looked up is the one bound to (src, sport) and connected
    // to (dst, dport): the peer's own end of this connection.
    msg.req.id.idiag_sport = peer.sin_port;
    msg.req.id.idiag_dport = local.sin_port;
    msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        snprintf(why, cap, "socket diagnostics request: %s", strerror(errno));
        return -1;
    }
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do
        n = recv(nl.fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        snprintf(why, cap, "socket diagnostics answer: %s", strerror(errno));
        return -1;
    }
    size_t left = (size_t)n;
    for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) ? -e->error : EPROTO;
            snprintf(why, cap, "peer socket not found: %s", strerror(err));
            return -1;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const inet_diag_msg *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        if (d->id.idiag_sport != peer.sin_port || d->id.idiag_dport != local.sin_port ||
            d->id.idiag_src[0] != peer.sin_addr.s_addr || d->id.idiag_dst[0] != local.sin_addr.s_addr)
            continue;
        *uid = d->idiag_uid;
        return 0;
    }
    snprintf(why, cap, "peer socket not found");
    return -1;
}
