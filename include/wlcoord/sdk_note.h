/* SPDX-License-Identifier: MIT */
/* The version note that WLCOORD_PLUGIN_ENTRY (wlcoord/plugin.h) records in
 * a plug-in and the daemon reads when it loads one: an ELF note of name
 * "wlcoord", type WLCOORD_SDK_NOTE_TYPE, with the SDK's major, minor and
 * patch numbers as its description, in the section ".note.wlcoord". */
#ifndef WLCOORD_SDK_NOTE_H
#define WLCOORD_SDK_NOTE_H

#include <stdint.h>

#define WLCOORD_SDK_NOTE_TYPE 1u

struct wlcoord_sdk_note {
    uint32_t namesz; /* 8: "wlcoord" and its terminator */
    uint32_t descsz; /* 12 */
    uint32_t type;   /* WLCOORD_SDK_NOTE_TYPE */
    char name[8];
    uint32_t version[3];
};

#endif
