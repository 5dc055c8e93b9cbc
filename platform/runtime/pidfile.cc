// SPDX-License-Identifier: MIT
// Pid file (platform/pidfile.h).
#include "platform/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dbg.h"
#include "lazy_table.h"

namespace {

dbg_module *log_handle() { return dbgModuleFind(0, "pidfile"); }

PLAT_LAZY_TABLE char written[PATH_MAX];  // path written, "" when none (main thread only)

}  // namespace

// Returns 1 when no path is configured, -1 on failure and 0 once the file holds the pid.
int plat_pidfile_write(void)
{
    const char *path = getenv("WCR_PIDFILE");
    if (!path || !*path)
        return 1;
    // Requiring a length below the buffer size leaves room for the terminator copied into
    // `written` later.
    if (path[0] != '/' || strlen(path) >= sizeof written) {
        Dbgf(log_handle(), 0, 0, "pidfile: WCR_PIDFILE must be an absolute path, not written");
        return -1;
    }
    // No link followed, nothing but a regular file: root must not write
    // through a link another user planted.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    char line[24];
    int n = snprintf(line, sizeof line, "%ld\n", (long)getpid());
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Dbgf(log_handle(), 0, 0, "pidfile: %s is not a regular file, not written", path);
        close(fd);
        return -1;
    }
    // Truncating first drops a longer old entry: "99\n" written over "12345\n" would otherwise
    // leave "99\n45\n".
    if (ftruncate(fd, 0) != 0 || write(fd, line, (size_t)n) != n) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot write %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    // Reached only after a complete write, so a failed attempt leaves nothing for
    // plat_pidfile_remove to act on.
    memcpy(written, path, strlen(path) + 1);
    Dbgf(log_handle(), 0, 1, "pidfile: %s holds %ld", path, (long)getpid());
    return 0;
}

void plat_pidfile_remove(void)
{
    if (!written[0])
        return;
    char line[24] = "";
    int fd = open(written, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ssize_t n = read(fd, line, sizeof line - 1);
        // A failed read gives -1, which must not become an index; the line is then empty.
        line[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    // A forked child inherits `written` but has another pid, so it leaves the parent's file alone.
    // An empty line parses as 0, which matches no process.
    if (strtol(line, nullptr, 10) == (long)getpid())
        unlink(written);
    written[0] = '\0';
}
