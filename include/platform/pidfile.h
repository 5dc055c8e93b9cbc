/* SPDX-License-Identifier: MIT */
/* Pid file for init systems that want one: WCR_PIDFILE names it (an
 * absolute path). Written by the detached daemon, held locked for its life
 * and removed at its orderly exit. */
#ifndef PLATFORM_PIDFILE_H
#define PLATFORM_PIDFILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PIDFILE_API __attribute__((visibility("default")))

#define PIDFILE_HELD (-2)

/* Writes the calling process's id to WCR_PIDFILE, when set, and keeps the
 * file open and locked. The file is written in place only when it is a
 * regular file of the caller's user with one link; a file of another user
 * or with a second name is replaced by a new file (renamed over it), never
 * written through. A relative path, or a link or other non-regular file of
 * the caller's user, is refused (logged). Returns 0 when written, 1 when
 * WCR_PIDFILE is unset, PIDFILE_HELD when another running process holds
 * the file's lock (logged: the caller should end), -1 on other failures. */
PIDFILE_API int plat_pidfile_write(void);

/* Removes the file written by plat_pidfile_write if the path still names
 * it, and releases it. */
PIDFILE_API void plat_pidfile_remove(void);

#ifdef __cplusplus
}
#endif

#endif
