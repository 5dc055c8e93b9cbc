/* SPDX-License-Identifier: MIT */
/* The shell's debug module (internal). Lines that a peer causes (a
 * refusal, a bad request) are written with DbgfLimited. */
#ifndef PLATFORM_SHELL_LOG_H
#define PLATFORM_SHELL_LOG_H

#include "platform/dbg.h"
#include "runtime/dbg_limited.h"

/* The "shell" module record, looked up once. */
dbg_module *sh_log(void);

#endif
