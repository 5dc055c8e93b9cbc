/* SPDX-License-Identifier: MIT */
/* The shell's debug module (internal). */
#ifndef PLATFORM_SHELL_LOG_H
#define PLATFORM_SHELL_LOG_H

#include "platform/dbg.h"

/* The "shell" module record, looked up once. */
dbg_module *sh_log(void);

#endif
