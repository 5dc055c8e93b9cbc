/* SPDX-License-Identifier: MIT */
/* A small JSON writer for machine forms of shell commands.
 *
 * Writes one value (usually an object) piecewise through a sink, with the
 * commas, quoting and escaping done here: a string may hold any bytes
 * (quotes, backslashes, control characters, bytes that are not UTF-8) and
 * still comes out as valid JSON, in ASCII alone (everything else as \uXXXX
 * escapes, so that no terminal and no byte-escaping client changes it);
 * bytes that are not UTF-8 become U+FFFD, one per byte. The writer
 * keeps no heap memory; nesting deeper than JSON_DEPTH_MAX is not written
 * (the value is cut there and jsonFailed says so).
 *
 *   json_writer j;
 *   jsonInitCmd(&j, ctx);             // prints with cmdf to the operator
 *   jsonObjectBegin(&j, NULL);
 *   jsonString(&j, "name", name);
 *   jsonInt(&j, "pid", getpid());
 *   jsonObjectEnd(&j);
 *   jsonEnd(&j);                      // a line feed after the value
 *
 * Keys are for members of an object; in an array or at the top they are
 * ignored (pass NULL).
 */
#ifndef PLATFORM_JSON_H
#define PLATFORM_JSON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSON_API __attribute__((visibility("default")))
#define JSON_DEPTH_MAX 16

typedef void (*json_sink)(void *arg, const char *bytes, size_t len);

typedef struct json_writer {
    json_sink sink;
    void *arg;
    int depth;                       /* open objects and arrays */
    int failed;                      /* nesting too deep, or misuse */
    int skipped;                     /* levels opened beyond JSON_DEPTH_MAX */
    unsigned char is_array[JSON_DEPTH_MAX];
    unsigned char has_member[JSON_DEPTH_MAX + 1];
} json_writer;

/* A writer to `sink`; one to the operator of shell context `ctx`. */
JSON_API void jsonInit(json_writer *j, json_sink sink, void *arg);
JSON_API void jsonInitCmd(json_writer *j, void *ctx);

JSON_API void jsonObjectBegin(json_writer *j, const char *key);
JSON_API void jsonObjectEnd(json_writer *j);
JSON_API void jsonArrayBegin(json_writer *j, const char *key);
JSON_API void jsonArrayEnd(json_writer *j);

/* A string value; a null `value` writes null. jsonStringN takes `len`
 * bytes, NULs included (written as \u0000). */
JSON_API void jsonString(json_writer *j, const char *key, const char *value);
JSON_API void jsonStringN(json_writer *j, const char *key, const char *value, size_t len);
JSON_API void jsonInt(json_writer *j, const char *key, int64_t value);
JSON_API void jsonUint(json_writer *j, const char *key, uint64_t value);
JSON_API void jsonBool(json_writer *j, const char *key, int value);
JSON_API void jsonNull(json_writer *j, const char *key);

/* Closes what is still open, then writes a line feed. Returns 0, or -1
 * when the value was cut or misused (what was written is still JSON). */
JSON_API int jsonEnd(json_writer *j);

#ifdef __cplusplus
}
#endif

#endif
