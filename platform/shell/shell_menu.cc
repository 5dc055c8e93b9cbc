// SPDX-License-Identifier: MIT
// Top-level menu table: cmdSubMenuAdd, lookups by sessions, removal of the
// menus of a service thread when that thread ends.
#include "shell/shell_menu.h"

#include <pthread.h>
#include <string.h>

#include "runtime/gen.h"
#include "shell/shell_log.h"

namespace {

// Keeps the registered top-level menus in a fixed table whose slots are counted while sessions use
// them. An add checks the record and stores its pointer in a free slot; a session takes a use by
// name or by index and serial, works with the entry, and gives the use back. When a service thread
// ends, its slots are marked dead, the hook waits for their uses to reach zero, and only then are
// they cleared. One mutex guards the slots and the serial counter, and the condition variable
// tells waiting removals that a dead slot has become idle.
struct slot {
    const menu_entry *entry;  // null: free
    uint64_t owner;           // generation token of the adding service thread, 0: none
    uint64_t serial;          // registration number, never reused
    int uses;                 // sessions reading the records or running a handler
    int dead;                 // being removed: no new uses
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t released = PTHREAD_COND_INITIALIZER;
slot slots[SH_MENU_MAX];
uint64_t serials;
pthread_once_t hook_once = PTHREAD_ONCE_INIT;

int name_ok(const char *name)
{
    if (!name || !*name)
        return 0;
    // The cast keeps bytes of 0x80 and above from counting as negative and being refused as blanks
    // where char is signed.
    for (const char *p = name; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7f)
            return 0;
    return 1;
}

int is_builtin(const char *name)
{
    for (const menu_entry *e = sh_builtin_menu; e->name; e++)
        if (strcmp(e->name, name) == 0)
            return 1;
    return 0;
}

// Runs on a service thread as it ends: its menus go, after every session
// that is inside one of them has let go.
void remove_generation(int id, uint64_t token)
{
    pthread_mutex_lock(&lock);
    int found = 0;
    for (slot &s : slots)
        if (s.entry && s.owner == token) {
            // Marking comes before waiting: sh_menu_find and sh_menu_acquire refuse dead slots, so
            // the use counts can only fall from here on.
            s.dead = 1;
            found = 1;
        }
    if (!found) {
        pthread_mutex_unlock(&lock);
        return;
    }
    for (;;) {
        int busy = 0;
        for (const slot &s : slots)
            if (s.entry && s.owner == token && s.uses > 0)
                busy = 1;
        if (!busy)
            break;
        // The wait gives up the lock, so sessions can release their uses. The scan then starts
        // over, because a wakeup may concern another thread's slot.
        pthread_cond_wait(&released, &lock);
    }
    for (slot &s : slots)
        if (s.entry && s.owner == token) {
            Dbgf(sh_log(), 0, 1, "shell: menu '%s' of service %d removed as its thread ends\n",
                 s.entry->name, id);
            // Clearing comes after the log line, which still needs the entry's name. It also frees
            // the slot for a later add.
            s = slot{};
        }
    pthread_mutex_unlock(&lock);
}

void register_hook()
{
    if (gen_on_thread_exit(remove_generation) != 0)
        Dbgf(sh_log(), 0, 0,
             "shell: cannot register the thread-exit hook; menus of service threads will stay\n");
}

}  // namespace

extern "C" {

const char *const cmdHelpShortHelp[] = {"h -- list the commands of this menu", nullptr};
const char *const cmdHelpLongHelp[] = {"help -- show every help line of this menu", nullptr};
const char *const cmdQuitHelp[] = {"q -- leave this menu (at the top: end the session)", nullptr};

int cmdSubMenuAdd(int id, const menu_entry *menu)
{
    (void)id;  // one shell per process: there is only table 0
    if (!menu || !name_ok(menu->name)) {
        Dbgf(sh_log(), 0, 0, "shell: cmdSubMenuAdd: %s\n",
             menu ? "menu name is empty or holds blanks" : "null menu");
        return -1;
    }
    if (!menu->handler && !menu->sub) {
        Dbgf(sh_log(), 0, 0, "shell: cmdSubMenuAdd: '%s' has neither handler nor sub-entries\n",
             menu->name);
        return -1;
    }
    if (is_builtin(menu->name)) {
        Dbgf(sh_log(), 0, 0, "shell: cmdSubMenuAdd: '%s' is a command of the shell itself\n",
             menu->name);
        return -1;
    }
    // The hook is in place before the first slot is filled, so a service thread cannot end between
    // its add and the registration.
    pthread_once(&hook_once, register_hook);
    int tid = gen_thread_id();
    // Only threads 1 to 5 own their menus; with owner 0 a menu is not tied to a thread's end.
    uint64_t owner = tid >= 1 && tid <= 5 ? gen_thread_token() : 0;

    pthread_mutex_lock(&lock);
    slot *free_slot = nullptr;
    for (slot &s : slots) {
        if (!s.entry) {
            // The first free slot is remembered but the scan goes on, since a duplicate name may
            // sit further down. Dead slots do not count as duplicates, so a name can be added
            // again while its old menu is still being waited for.
            if (!free_slot)
                free_slot = &s;
        } else if (!s.dead && strcmp(s.entry->name, menu->name) == 0) {
            pthread_mutex_unlock(&lock);
            Dbgf(sh_log(), 0, 0, "shell: cmdSubMenuAdd: a menu '%s' is already there\n",
                 menu->name);
            return -1;
        }
    }
    if (!free_slot) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cmdSubMenuAdd: menu table full (%d entries), '%s' not added\n",
             SH_MENU_MAX, menu->name);
        return -1;
    }
    *free_slot = slot{menu, owner, ++serials, 0, 0};
    pthread_mutex_unlock(&lock);
    Dbgf(sh_log(), 0, 1, "shell: menu '%s' added%s\n", menu->name,
         owner ? " (removed when its service thread ends)" : "");
    return 0;
}

}  // extern "C"

int sh_menu_find(const char *name, sh_menu_ref *ref)
{
    pthread_mutex_lock(&lock);
    for (int i = 0; i < SH_MENU_MAX; i++) {
        slot &s = slots[i];
        if (s.entry && !s.dead && strcmp(s.entry->name, name) == 0) {
            // The use is taken under the same lock as the lookup, so removal cannot clear the slot
            // in between.
            s.uses++;
            *ref = sh_menu_ref{i, s.serial, s.entry};
            pthread_mutex_unlock(&lock);
            return 0;
        }
    }
    pthread_mutex_unlock(&lock);
    return -1;
}

int sh_menu_acquire(int i, uint64_t serial, sh_menu_ref *ref)
{
    if (i < 0 || i >= SH_MENU_MAX)
        return -1;
    pthread_mutex_lock(&lock);
    slot &s = slots[i];
    // Serials start at 1, which leaves 0 free to mean any registration. If slot 3 held serial 7
    // and was refilled as serial 12, asking for 7 fails instead of returning the newer menu.
    int ok = s.entry && !s.dead && (serial == 0 || s.serial == serial);
    if (ok) {
        s.uses++;
        *ref = sh_menu_ref{i, s.serial, s.entry};
    }
    pthread_mutex_unlock(&lock);
    return ok ? 0 : -1;
}

void sh_menu_release(const sh_menu_ref *ref)
{
    if (ref->slot < 0 || ref->slot >= SH_MENU_MAX)
        return;
    pthread_mutex_lock(&lock);
    slot &s = slots[ref->slot];
    // The serial check keeps an old reference from lowering the count of a later registration.
    // Only the last release of a dead slot wakes the waiters: going from 2 uses to 1 does not.
    if (s.serial == ref->serial && s.uses > 0 && --s.uses == 0 && s.dead)
        pthread_cond_broadcast(&released);
    pthread_mutex_unlock(&lock);
}
