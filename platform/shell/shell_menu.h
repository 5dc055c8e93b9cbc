/* SPDX-License-Identifier: MIT */
/* Top-level menu table of the command shell (internal).
 *
 * cmdSubMenuAdd fills a bounded table of slots. A slot added by a service
 * thread (ids 1..5) belongs to that thread's generation and is removed when
 * the thread ends, so no session ever reads the records of, or calls into,
 * a plug-in that is unloaded after its thread was joined. Sessions hold a
 * use on a slot while they read its records or run one of its handlers;
 * removal waits until the uses are gone.
 *
 * Thread safety: every function may be called from any thread.
 */
#ifndef PLATFORM_SHELL_MENU_H
#define PLATFORM_SHELL_MENU_H

#include <stdint.h>

#include "platform/cmd.h"

#define SH_MENU_MAX 32 /* top-level entries that cmdSubMenuAdd accepts */

/* A held use of a slot: its index, the serial of the registration, and
 * the entry itself (valid while the use is held). */
typedef struct sh_menu_ref {
    int slot;
    uint64_t serial;
    const menu_entry *entry;
} sh_menu_ref;

/* Finds the live top-level entry named `name` and takes a use of it.
 * Returns 0, -1 when there is none. */
int sh_menu_find(const char *name, sh_menu_ref *ref);

/* Takes a use of slot `slot` if it still holds registration `serial`
 * (with serial 0: whatever it holds). Returns 0, -1. */
int sh_menu_acquire(int slot, uint64_t serial, sh_menu_ref *ref);

/* Gives back a use taken by sh_menu_find or sh_menu_acquire. */
void sh_menu_release(const sh_menu_ref *ref);

/* The shell's own top-level entries (h, help, q), ended by a null entry. */
extern const menu_entry sh_builtin_menu[];

#endif
