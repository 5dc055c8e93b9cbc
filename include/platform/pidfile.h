/* SPDX-License-Identifier: MIT */
/* Pid file for init systems that want one: WCR_PIDFILE names it (an
 * absolute path). Written by the detached daemon, removed at its orderly
 * exit. */
#ifndef PLATFORM_PIDFILE_H
#define PLATFORM_PIDFILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PIDFILE_API __attribute__((visibility("default")))

/* Writes the calling process's id to WCR_PIDFILE, when set. Refuses a
 * relative path, a symbolic link and anything but a regular file (logged).
 * Returns 0 when written, 1 when WCR_PIDFILE is unset, -1 on failure. */
PIDFILE_API int plat_pidfile_write(void);

/* Removes the file written by plat_pidfile_write, if it holds our id. */
PIDFILE_API void plat_pidfile_remove(void);

#ifdef __cplusplus
}
#endif

#endif
