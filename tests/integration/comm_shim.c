/* SPDX-License-Identifier: MIT */
/* Preloaded into the daemon by the tests: reports the process name on
 * standard error when the process calls exit(), so a test can see the name
 * a process had even when it ends at once (usage text, version). */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"), noreturn)) void exit(int status)
{
    char name[32] = "comm=";
    int fd = open("/proc/self/comm", O_RDONLY);
    if (fd >= 0) {
        ssize_t n = read(fd, name + 5, sizeof name - 6);
        if (n > 0)
            name[5 + n] = '\0';
        close(fd);
    }
    ssize_t rc = write(2, name, strlen(name));
    (void)rc;
    _exit(status);
}
