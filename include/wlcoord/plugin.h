/* SPDX-License-Identifier: MIT */
/* For service plug-ins: the five entries and how one is defined. A
 * plug-in is built with hidden visibility, so its entry, defined with
 * WLCOORD_PLUGIN_ENTRY, is its only exported symbol. The guide is
 * docs/plugins.md of the source tree, installed by wlcoord-dev as
 * <datadir>/doc/wlcoord-dev/plugins.md.gz.
 *
 *   WLCOORD_PLUGIN_ENTRY int pmlo_service_init(uint32_t id) { ... }
 *
 * WLCOORD_PLUGIN_ENTRY also records the version of this SDK in the
 * plug-in, as an ELF note (".note.wlcoord", no exported symbol): the daemon
 * refuses a plug-in built against a later SDK than its own (a later major
 * or minor number; patch releases change no interface). A plug-in without
 * the note is loaded as before. */
#ifndef WLCOORD_PLUGIN_H
#define WLCOORD_PLUGIN_H

#include <stdint.h>

#include "wlcoord/sdk_note.h"
#include "wlcoord/version.h"
#include "wlcoord/wlcoord.h"

#ifdef __cplusplus
#define WLCOORD_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define WLCOORD_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#define WLCOORD_SDK_CAT_(a, b) a##b
#define WLCOORD_SDK_CAT(a, b) WLCOORD_SDK_CAT_(a, b)
/* One note object per use, each of its own name (several entries may be
 * defined in one file); any of them tells the version. */
#define WLCOORD_SDK_NOTE                                                                   \
    __attribute__((section(".note.wlcoord"), used, aligned(4))) static const struct       \
        wlcoord_sdk_note WLCOORD_SDK_CAT(wlcoord_sdk_note_, __COUNTER__) = {               \
            8, 12, WLCOORD_SDK_NOTE_TYPE, "wlcoord",                                       \
            {WLCOORD_VERSION_MAJOR, WLCOORD_VERSION_MINOR, WLCOORD_VERSION_PATCH}};

#define WLCOORD_PLUGIN_ENTRY WLCOORD_SDK_NOTE WLCOORD_PLUGIN_EXPORT

/* The entries, one per service (the file names are in docs/plugins.md).
 * Each runs on its service's thread, returns 0 when the service is ready,
 * anything else when its set-up failed; all but the deterministic
 * scheduler's take the service's id. */
WLCOORD_PLUGIN_EXPORT int pmlo_service_init(uint32_t id);     /* libpmlo.so, id 1 */
WLCOORD_PLUGIN_EXPORT int detsched_service_init(void);        /* libdetsched.so, id 2 */
WLCOORD_PLUGIN_EXPORT int erp_service_init(uint32_t id);      /* liberpservice.so, id 3 */
WLCOORD_PLUGIN_EXPORT int admctrl_service_init(uint32_t id);  /* libadmctrl.so, id 4 */
WLCOORD_PLUGIN_EXPORT int energy_service_init(uint32_t id);   /* libenergysvc.so, id 5 */

#endif
