// SPDX-License-Identifier: MIT
// Who serves the port wlcoord-cli reached: anyone may listen on a loopback
// port first, so the cli talks only to a listener of root or of its own user.
#ifndef TOOLS_CLI_LISTENER_H
#define TOOLS_CLI_LISTENER_H

// Checks the connection `fd` to 127.0.0.1:port. True when its server end
// and every listener that could have taken it belong to root or to the
// cli's user; false after saying on stderr why not.
bool cli_listener_trusted(int fd, int port);

// Checks the connection `fd` to the Unix socket `path`: true when the
// server (the credentials it listened with) is root or the cli's user.
bool cli_socket_trusted(int fd, const char *path);

#endif
