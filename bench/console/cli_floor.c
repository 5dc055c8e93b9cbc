// SPDX-License-Identifier: MIT
// The floor of the one-shot cli benchmark (bench_console.cc): the least a
// client must do for "wlcoord-cli services status", on the C library
// alone. It connects to the shell's Unix socket, checks who serves it
// (SO_PEERCRED: root or its own user, as the cli does), asks for the
// machine mode and waits for it, sends the line, reads to the command's
// end marker and prints the output.
//
//   cli_floor SOCKET LINE      exit 0 when the command's status is 0
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static char buf[65536];
static size_t len;

// Reads until what came holds `marker` after offset `from`; the offset
// after it, or 0 at the end of the connection.
static size_t read_to(int fd, const char *marker, size_t from)
{
    for (;;) {
        buf[len] = '\0';
        char *at = strstr(buf + from, marker);
        if (at)
            return (size_t)(at - buf) + strlen(marker);
        ssize_t n = len < sizeof buf - 1 ? read(fd, buf + len, sizeof buf - 1 - len) : 0;
        if (n <= 0)
            return 0;
        len += (size_t)n;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
        return 1;
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid()))
        return 1;
    // The two exchanges the cli makes: the mode, then the command.
    static const char hello[] = "\001machine\n";
    if (write(fd, hello, sizeof hello - 1) != (ssize_t)sizeof hello - 1)
        return 1;
    size_t out = read_to(fd, "\001machine ok\n", 0);
    char line[1100];
    int n = snprintf(line, sizeof line, "%s\n", argv[2]);
    if (!out || n < 0 || (size_t)n >= sizeof line || write(fd, line, (size_t)n) != n)
        return 1;
    size_t end = read_to(fd, "\001end ", out);
    if (!end || !read_to(fd, "\n", end))
        return 1;
    fwrite(buf + out, 1, end - 5 - out, stdout);
    return buf[end] == '0' ? 0 : 1;
}
