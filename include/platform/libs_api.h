/* SPDX-License-Identifier: MIT */
/* Export marker of the small platform libraries' calls (libwcplat is built
 * with hidden visibility; only what carries it is exported). */
#ifndef PLATFORM_LIBS_API_H
#define PLATFORM_LIBS_API_H

#define LIBS_API __attribute__((visibility("default")))

#endif
