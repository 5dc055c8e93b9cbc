/* SPDX-License-Identifier: MIT */
/* A library the missing_lib test plug-in links against and the daemon's
 * loader never finds: it stays in the build folder. */
__attribute__((visibility("default"))) int faulty_gone(void) { return 0; }
