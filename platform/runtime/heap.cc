// SPDX-License-Identifier: MIT
// Process-wide malloc settings, made when libwcplat is loaded, before the
// process starts any thread.
//
// One malloc arena for every thread. glibc gives each thread that
// allocates an arena of its own (up to eight per CPU), and each of those
// reserves 64 MiB of address space: after the first shell sessions the
// daemon's VSZ went from 60 to 192 MiB, which an access point with strict
// overcommit may refuse. The daemon allocates little (shell lines, message
// payloads, a few thousand messages a second at most), so one arena's lock
// costs nothing measurable, and memory freed by an ended session thread
// goes back to the one heap everybody uses.
//
// glibc only: musl's malloc (OpenWrt's C library) has one heap for all
// threads already, and no mallopt.
#include <malloc.h>

#ifdef __GLIBC__
namespace {

__attribute__((constructor)) void bound_arenas() { mallopt(M_ARENA_MAX, 1); }

}  // namespace
#endif
