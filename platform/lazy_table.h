/* SPDX-License-Identifier: MIT */
/* Placement of the platform's large zero-initialised tables (internal to
 * libwcplat).
 *
 * A table that is written only as far as it is used (a loop's
 * registrations, the message queues' records, a receive buffer) costs
 * memory only for the pages its use reaches. Linked in source order, each
 * such table sits between the small variables of its neighbours, and every
 * small variable someone writes then dirties a page of its own. Tables
 * marked PLAT_LAZY_TABLE go to a section of their own that the link (sorted
 * by section name) places after all other zero-initialised data, so the
 * small variables share a few pages: 20 KiB less Private_Dirty in the
 * idle daemon with five services (264-268 KiB, against 284-288 without the
 * section and 288-292 without the sorted link; bench/process,
 * procbench_runner, three runs alternating). The two work only together.
 * A table that every daemon fills at start-up (the loops' records, the
 * message endpoints) stays among the small variables instead. */
#ifndef PLATFORM_LAZY_TABLE_H
#define PLATFORM_LAZY_TABLE_H

#define PLAT_LAZY_TABLE __attribute__((section(".bss.~lazy")))

#endif
