/* SPDX-License-Identifier: MIT */
/* Profile (configuration) reader of the runtime library.
 *
 * INI syntax: "[section]", "key = value", comments from '#' or ';' at the
 * start of a line. Section numbers map to names: 1 [main], 3 [pmlo], 4 [erp],
 * 7 [detsched], 8 [admctrl], 9 [energy]. A key missing from its section takes
 * the value of the first pair of the defaults table with the same key.
 * Bad lines, overlong lines and non-integer values are reported through the
 * debug log with file and line number; the file's size is bounded.
 *
 * Thread safety: profile_init once, before lookups; lookups from any thread.
 * profile_reload may run while lookups do (one reload at a time).
 */
#ifndef PLATFORM_PROFILE_H
#define PLATFORM_PROFILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROFILE_API __attribute__((visibility("default")))

/* One (key, default text) pair; a table ends with a pair of two nulls. */
typedef struct profile_default {
    const char *key;
    const char *value;
} profile_default;

/* Loads `path` (null: no file, every lookup yields its default).
 * Returns 0, -1 when the file could not be read (lookups then yield
 * defaults) with errno telling why: open's error, EINVAL for a file that
 * is not a regular file, ENOMEM when the table found no memory. */
PROFILE_API int profile_init(int id, const char *path);

/* A key of a section, for profile_reload; a list ends with {0, null}. */
typedef struct profile_key {
    int section;
    const char *key;
} profile_key;

/* Reads `path` as profile_init does into a new profile and puts it in
 * place only when the file is sound: readable, no bad line (each reported
 * as "file:line: what", level 0), and every key of `ints` that the file
 * holds an integer. Otherwise the profile in use stays and -1 is
 * returned; 0 when replaced. The strings of the profile it replaces stay
 * valid until the next reload. */
PROFILE_API int profile_reload(int id, const char *path, const profile_key *ints);

/* The key's text in `section`, else its default, else null. The string is
 * owned by the library and lives until the next profile_init (or the
 * second profile_reload after the lookup). */
PROFILE_API const char *profile_get_opts(int id, int section, const char *key,
                                         const profile_default *defaults);

/* The key's value as an integer; a non-integer value is reported and the
 * default is used; no value and no default give 0. */
PROFILE_API int profile_get_opts_int(int id, int section, const char *key,
                                     const profile_default *defaults);

#ifdef __cplusplus
}
#endif

#endif
