// SPDX-License-Identifier: MIT
/* The event-loop runner, the process name and the process-id lookup. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/evloop.h"

char wc_app_name[WC_APP_NAME_LEN] = "wlcoord_prog";

void wc_run(uint8_t id)
{
    evloopRunPrepare(id);
    WC_LOG(id, 2, "%s : %d : starting", "wc_run", __LINE__);
    /* Asked before every pass: a loop aborted before it started makes none. */
    while (evloopIsAbort(id) == 0)
        evloopOnce(id);
}

/* The process whose name (the one set with PR_SET_NAME, /proc/<pid>/comm)
 * is `name`, the first in the listing of /proc (the lowest pid), like
 * busybox's pidof. Returns 0 and the pid, 1 when none bears the name, -1
 * when /proc cannot be listed. */
static int wc_find_by_comm(const char *name, int *pid)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    size_t len = strlen(name);
    int rc = 1;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        errno = 0;
        long n = strtol(e->d_name, &end, 10);
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || *end || errno || n > INT32_MAX)
            continue;
        char path[NAME_MAX + 8];
        snprintf(path, sizeof path, "%s/comm", e->d_name);
        /* A process that has ended since the listing is no longer there. */
        int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        char comm[32];
        ssize_t got = read(fd, comm, sizeof comm);
        close(fd);
        if (got == (ssize_t)len + 1 && comm[len] == '\n' && memcmp(comm, name, len) == 0) {
            *pid = (int)n;
            rc = 0;
            break;
        }
    }
    closedir(proc);
    return rc;
}

int32_t wc_get_pid(void)
{
    /* The array is writable: read it with its bound, never past it. */
    char name[WC_APP_NAME_LEN + 1];
    size_t n = strnlen(wc_app_name, WC_APP_NAME_LEN);
    memcpy(name, wc_app_name, n);
    name[n] = '\0';

    int pid;
    int rc = wc_find_by_comm(name, &pid);
    if (rc < 0) {
        WC_LOG(0, 0, "pidof for %s failed", name);
        return -1;
    }
    if (rc > 0) {
        WC_LOG(0, 0, "%s not found\n", name);
        return -1;
    }
    WC_LOG(0, 2, "PID of %s: %d\n", name, pid);
    return pid;
}
