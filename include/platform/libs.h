/* SPDX-License-Identifier: MIT */
/* The small platform libraries, for plug-ins written against it: each
 * concern has its own header, included here. New code includes the header
 * of what it uses.
 */
#ifndef PLATFORM_LIBS_H
#define PLATFORM_LIBS_H

#include "platform/db_mgr.h"
#include "platform/erp.h"
#include "platform/fail.h"
#include "platform/mesh.h"
#include "platform/nl_build.h"
#include "platform/period.h"
#include "platform/radio_view.h"
#include "platform/relayfs.h"
#include "platform/report.h"

#endif
