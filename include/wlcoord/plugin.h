/* SPDX-License-Identifier: MIT */
/* For service plug-ins: how the entry is declared. A plug-in is built with
 * hidden visibility, so the entry, marked with WLCOORD_PLUGIN_ENTRY, is its
 * only exported symbol (docs/plugins.md). */
#ifndef WLCOORD_PLUGIN_H
#define WLCOORD_PLUGIN_H

#include "wlcoord/version.h"
#include "wlcoord/wlcoord.h"

#ifdef __cplusplus
#define WLCOORD_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#else
#define WLCOORD_PLUGIN_ENTRY __attribute__((visibility("default")))
#endif

#endif
