// SPDX-License-Identifier: MIT
// Pid file (platform/pidfile.h).
//
// The file at the path is written only when it is the daemon's own: a
// regular file of the daemon's user with no other name. Anything else
// (planted by another user in a sticky folder, a hard link to a file
// elsewhere) is never opened for writing: a new file, made beside it and
// written first, is renamed over it. The file stays open and locked
// (flock) for the daemon's life, so a second daemon given the same path
// finds the lock, says so and ends; at exit the file is removed only when
// the path still names the file the daemon holds.
#include "platform/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dbg.h"
#include "lazy_table.h"

namespace {

dbg_module *log_handle() { return dbgModuleFind(0, "pidfile"); }

// The file written and held (main thread only): its path, "" when none.
PLAT_LAZY_TABLE char held_path[PATH_MAX];
int held_fd = -1;

// What one attempt came to; `again` when the path changed under it.
enum outcome { written = 0, failed = -1, held = PIDFILE_HELD, again = 1 };

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path still names the file open on `fd`.
bool path_names(const char *path, int fd)
{
    struct stat a, b;
    return lstat(path, &a) == 0 && fstat(fd, &b) == 0 && same_file(a, b);
}

// A file the daemon may write in place: regular, its user's, one name.
bool ours(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool put_pid(int fd)
{
    char line[24];
    int n = snprintf(line, sizeof line, "%ld\n", (long)getpid());
    return ftruncate(fd, 0) == 0 && pwrite(fd, line, (size_t)n, 0) == n;
}

outcome keep(const char *path, int fd)
{
    held_fd = fd;
    memcpy(held_path, path, strlen(path) + 1);
    Dbgf(log_handle(), 0, 1, "pidfile: %s holds %ld", path, (long)getpid());
    return written;
}

// The daemon's own file at the path: locked unless another daemon holds it.
outcome take_own(const char *path, const struct stat &seen)
{
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return again;
        Dbgf(log_handle(), 0, 0, "pidfile: cannot open %s: %s", path, strerror(errno));
        return failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !same_file(st, seen) || !ours(st)) {
        close(fd);
        return again;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char text[24] = "";
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        close(fd);
        if (err != EWOULDBLOCK) {
            Dbgf(log_handle(), 0, 0, "pidfile: cannot lock %s: %s", path, strerror(err));
            return failed;
        }
        Dbgf(log_handle(), 0, 0,
             "pidfile: %s is locked by a running daemon (pid %ld); this one ends", path,
             strtol(text, nullptr, 10));
        return held;
    }
    // Locked, but a daemon that took the path meanwhile may have put a file
    // of its own there.
    if (!path_names(path, fd)) {
        close(fd);
        return again;
    }
    if (!put_pid(fd)) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot write %s: %s", path, strerror(errno));
        close(fd);
        return failed;
    }
    return keep(path, fd);
}

// Anything else at the path is replaced whole by a file of the daemon's.
outcome replace(const char *path, const struct stat &seen)
{
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot make a file beside %s: %s", path,
             strerror(errno));
        return failed;
    }
    struct stat now;
    outcome o = failed;
    if (fchmod(fd, 0644) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || !put_pid(fd)) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot write %s: %s", tmp, strerror(errno));
    } else if (lstat(path, &now) != 0 || !same_file(now, seen)) {
        o = again;  // changed since it was looked at: look again
    } else if (rename(tmp, path) != 0) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot replace %s: %s", path, strerror(errno));
    } else if (!path_names(path, fd)) {
        close(fd);  // another daemon renamed its own over ours: it holds the path
        return again;
    } else {
        Dbgf(log_handle(), 0, 1,
             "pidfile: %s was not the daemon's own (uid %u, %u links); replaced by a new file",
             path, (unsigned)seen.st_uid, (unsigned)seen.st_nlink);
        return keep(path, fd);
    }
    unlink(tmp);
    close(fd);
    return o;
}

outcome attempt(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // New and ours; a daemon that opens it before the lock is taken
        // finds it empty and unlocked, and the lock decides between the two.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return again;
        }
        if (!put_pid(fd)) {
            Dbgf(log_handle(), 0, 0, "pidfile: cannot write %s: %s", path, strerror(errno));
            close(fd);
            unlink(path);
            return failed;
        }
        return keep(path, fd);
    }
    if (errno != EEXIST) {
        Dbgf(log_handle(), 0, 0, "pidfile: cannot open %s: %s", path, strerror(errno));
        return failed;
    }
    struct stat st;
    if (lstat(path, &st) != 0)
        return again;
    if (ours(st))
        return take_own(path, st);
    if (st.st_uid == geteuid() && !S_ISREG(st.st_mode)) {
        // The daemon's user put something else there (a link, a folder):
        // left to that user, never followed.
        Dbgf(log_handle(), 0, 0, "pidfile: %s is not a regular file, not written", path);
        return failed;
    }
    return replace(path, st);
}

}  // namespace

int plat_pidfile_write(void)
{
    const char *path = getenv("WCR_PIDFILE");
    if (!path || !*path)
        return 1;
    if (path[0] != '/' || strlen(path) >= sizeof held_path) {
        Dbgf(log_handle(), 0, 0, "pidfile: WCR_PIDFILE must be an absolute path, not written");
        return -1;
    }
    if (held_fd >= 0)
        return 0;
    for (int i = 0; i < 4; ++i) {
        outcome o = attempt(path);
        if (o != again)
            return o;
    }
    Dbgf(log_handle(), 0, 0, "pidfile: %s keeps changing while it is written; not written", path);
    return -1;
}

void plat_pidfile_remove(void)
{
    if (held_fd < 0)
        return;
    // Unlinked while still locked, so a daemon starting now either finds
    // the lock or no file.
    if (path_names(held_path, held_fd))
        unlink(held_path);
    close(held_fd);
    held_fd = -1;
    held_path[0] = '\0';
}
