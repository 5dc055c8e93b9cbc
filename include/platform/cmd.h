/* SPDX-License-Identifier: MIT */
/* Operator command shell of the runtime library.
 *
 * cshInit(port) serves 127.0.0.1:port (loopback only; WCR_SHELL_TCP=0
 * turns it off) and the instance's Unix socket (WCR_SHELL_SOCKET, default
 * /run/wlcoord/shell.sock; folder 0700, socket 0600), line based, for nc,
 * telnet and wlcoord-cli. Each session runs on a thread of its own (bounded
 * count); handlers run on those threads, never on a service thread.
 * A line "services status" and the two lines "services", "status" do the
 * same. Only peers owned by root or by the daemon's user are served.
 */
#ifndef PLATFORM_CMD_H
#define PLATFORM_CMD_H

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_API __attribute__((visibility("default")))

/* Handler: shell context (opaque) and the text after the command word. */
typedef void (*cmd_handler)(void *ctx, const char *args);

/* Menu entry. An entry table ends with an entry of four nulls; a help list
 * ends with a null and its first string is the one-line summary. The shell
 * never writes into these records. */
typedef struct menu_entry {
    const char *name;
    cmd_handler handler;
    const struct menu_entry *sub;
    const char *const *help;
} menu_entry;

/* Adds `menu` to the top level. Returns 0, -1 (null, or table full). */
CMD_API int cmdSubMenuAdd(int id, const menu_entry *menu);

/* Starts serving the shell on 127.0.0.1:port (port 0: a free port the
 * kernel picks, see cshPort) and on the Unix socket. A socket path that
 * another live daemon holds is left to it (said at level 0); one a dead
 * daemon left is replaced. Once per process. Returns 0, or -1 when
 * nothing can be served. */
CMD_API int cshInit(int port);

/* The port the shell serves, or 0 before a successful cshInit (and with
 * WCR_SHELL_TCP=0). */
CMD_API int cshPort(void);

/* The path of the Unix socket the shell serves, or null (not served). */
CMD_API const char *cshSocket(void);

/* First word of `text`, or null when there is none. The word is terminated
 * and valid until the handler returns. */
CMD_API const char *cmdWordFirst(const char *text);

/* Prints to the operator whose command is being handled. Returns the number
 * of bytes formatted, or -1. Only the format's own tabs and line feeds lay
 * the text out: every other control byte, a UTF-8 C1 control or a byte
 * that is not UTF-8 is sent escaped (\n, \t, \r, \xHH), the arguments'
 * tabs and line feeds too, so a name from outside can neither split a
 * line nor drive the operator's terminal. Print lines of your own with a
 * line feed in the format ("%s\n"), not inside an argument. */
CMD_API int cmdf(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Status of the command being handled, carried to wlcoord-cli by the
 * machine mode (which then exits non-zero); the operator's text is the
 * handler's own. 0 (the default) says the command did what was asked. */
#define CMD_STATUS_OK 0
#define CMD_STATUS_FAILED 4   /* refused, not supported, or failed */
#define CMD_STATUS_USAGE 5    /* a missing, unknown or invalid argument */
#define CMD_STATUS_NO_JSON 6  /* JSON was asked for; the command has no such form */

/* Sets the status of the command being handled; a later call wins. A
 * status other than the three above is taken as CMD_STATUS_FAILED.
 * Returns 0, or -1 when ctx is not a shell context. */
CMD_API int cmdStatusSet(void *ctx, int status);

/* Non-zero when the operator asked for JSON (wlcoord-cli -j): a handler
 * with a machine form then prints that form (platform/json.h) instead of
 * its text. A command whose handler never asks fails with
 * CMD_STATUS_NO_JSON in that case. */
CMD_API int cmdJsonWanted(void *ctx);

/* The library's own handlers and their help lists. */
CMD_API void cmdMenu(void *ctx, const char *args);
CMD_API void cmdHelpShort(void *ctx, const char *args);
CMD_API void cmdHelpLong(void *ctx, const char *args);
CMD_API void cmdQuit(void *ctx, const char *args);
extern CMD_API const char *const cmdHelpShortHelp[];
extern CMD_API const char *const cmdHelpLongHelp[];
extern CMD_API const char *const cmdQuitHelp[];

#ifdef __cplusplus
}
#endif

#endif
