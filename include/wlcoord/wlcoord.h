/* SPDX-License-Identifier: MIT */
/* Everything a plug-in or platform library may use of the daemon. */
#ifndef WLCOORD_WLCOORD_H
#define WLCOORD_WLCOORD_H

#include "wlcoord/daemon.h"
#include "wlcoord/rates.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

#endif
