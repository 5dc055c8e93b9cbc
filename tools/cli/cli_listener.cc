// SPDX-License-Identifier: MIT
// Owner of the shell the cli reached, through the kernel's socket
// diagnostics, as the shell checks its own peers.
#include "cli_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/shell_peer.h"

namespace {

struct Owners {
    uid_t self;
    bool foreign = false;
    uid_t foreign_uid = 0;
};

bool allowed(uid_t uid, uid_t self) { return uid == 0 || uid == self; }

void note_listener(const sh_tcp_sock *s, void *arg)
{
    Owners *o = static_cast<Owners *>(arg);
    if (!allowed(s->uid, o->self) && !o->foreign) {
        o->foreign = true;
        o->foreign_uid = s->uid;
    }
}

} // namespace

bool cli_listener_trusted(int fd, int port)
{
    Owners o;
    o.self = geteuid();
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0) {
        perror("wlcoord-cli: getsockname");
        return false;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The server end of this very connection: until it is accepted it
    // carries its listener's owner, then the accepting process's. Only an
    // established socket is a live one (a closed end reports uid 0).
    sh_tcp_sock end{};
    char why[200];
    bool end_known = sh_tcp_lookup(&server, &mine, &end, why, sizeof why) == 0 &&
                     end.state == TCP_ESTABLISHED;
    if (end_known && !allowed(end.uid, o.self)) {
        o.foreign = true;
        o.foreign_uid = end.uid;
    }
    int listeners = sh_tcp_listeners(port, note_listener, &o, why, sizeof why);
    if (o.foreign) {
        fprintf(stderr,
                "wlcoord-cli: 127.0.0.1:%d is served by uid %u, neither root nor uid %u; "
                "not talking to it\n",
                port, (unsigned)o.foreign_uid, (unsigned)o.self);
        return false;
    }
    if (!end_known && listeners <= 0) {
        fprintf(stderr, "wlcoord-cli: cannot tell who serves 127.0.0.1:%d (%s); not talking to it\n",
                port, listeners < 0 ? why : "no listener found");
        return false;
    }
    return true;
}

bool cli_socket_trusted(int fd, const char *path)
{
    uid_t self = geteuid(), uid = 0;
    char why[200];
    if (sh_unix_peer_uid(fd, &uid, why, sizeof why) != 0) {
        fprintf(stderr, "wlcoord-cli: cannot tell who serves %s (%s); not talking to it\n", path, why);
        return false;
    }
    if (!allowed(uid, self)) {
        fprintf(stderr, "wlcoord-cli: %s is served by uid %u, neither root nor uid %u; not talking to it\n",
                path, (unsigned)uid, (unsigned)self);
        return false;
    }
    return true;
}
