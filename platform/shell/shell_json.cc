// SPDX-License-Identifier: MIT
// The JSON writer: separators, string escaping, UTF-8 checking.
#include "platform/json.h"

#include <stdio.h>
#include <string.h>

#include "platform/cmd.h"
#include "shell/shell_text.h"

namespace {

// Turns a stream of calls into JSON text that goes to the sink in pieces, so no document is held
// in memory. A value or begin call first passes member, which writes the comma and key or refuses
// the value, and then emits its own text. The nesting state is shared through json_writer: depth,
// a has_member and is_array mark per level, and skipped, which counts open levels that are not
// written. Errors set failed and let the calls go on until jsonEnd reports them. jsonInit or
// jsonInitCmd must come first, jsonEnd last.
void emit(json_writer *j, const char *p, size_t n)
{
    if (n)
        j->sink(j->arg, p, n);
}

void emit_s(json_writer *j, const char *s) { emit(j, s, strlen(s)); }

void quoted(json_writer *j, const char *s, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    char chunk[256];
    size_t used = 0;
    auto put = [&](const char *b, size_t len) {
        if (used + len > sizeof chunk) {
            emit(j, chunk, used);
            used = 0;
        }
        memcpy(chunk + used, b, len);
        used += len;
    };
    put("\"", 1);
    unsigned cp = 0;
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', (char)c};
            put(e, 2);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            char e[8];
            snprintf(e, sizeof e, "\\u%04x", c);
            put(e, 6);
            i++;
        } else if (c < 0x80) {
            put(reinterpret_cast<const char *>(p + i), 1);
            i++;
        } else if (size_t len = sh_utf8_len(p + i, n - i, &cp)) {
            char e[16];
            if (cp < 0x10000) {
                snprintf(e, sizeof e, "\\u%04x", cp);
                put(e, 6);
            } else {
                cp -= 0x10000;
                snprintf(e, sizeof e, "\\u%04x\\u%04x", 0xd800 + (cp >> 10),
                         0xdc00 + (cp & 0x3ffu));
                put(e, 12);
            }
            i += len;
        } else {
            put("\\ufffd", 6);  // not UTF-8: one replacement per byte
            i++;
        }
    }
    put("\"", 1);
    emit(j, chunk, used);
}

// Separator and key before a value; false when the value is to be dropped
// (inside levels cut for depth).
bool member(json_writer *j, const char *key)
{
    if (j->skipped)
        return false;
    if (j->depth == 0 && j->has_member[0]) {
        j->failed = 1;  // a second value at the top would not be JSON
        return false;
    }
    if (j->has_member[j->depth])
        emit(j, ",", 1);
    j->has_member[j->depth] = 1;
    if (j->depth > 0 && !j->is_array[j->depth - 1]) {
        // An object member without a key gets an empty one, so the text stays well formed while
        // failed records the mistake. In arrays and at the top the key is ignored.
        if (!key) {
            j->failed = 1;
            key = "";
        }
        quoted(j, key, strlen(key));
        emit(j, ":", 1);
    }
    return true;
}

void open_level(json_writer *j, const char *key, bool array)
{
    if (j->skipped || j->depth == JSON_DEPTH_MAX) {
        j->failed = 1;
        // Levels nested in a cut one are counted too, so their end calls pair up with them and do
        // not close a level that was written.
        j->skipped++;
        return;
    }
    if (!member(j, key)) {
        j->skipped++;
        return;
    }
    emit(j, array ? "[" : "{", 1);
    j->is_array[j->depth] = array;
    j->depth++;
    j->has_member[j->depth] = 0;
}

void close_level(json_writer *j, bool array)
{
    if (j->skipped) {
        j->skipped--;
        return;
    }
    if (j->depth == 0 || j->is_array[j->depth - 1] != array) {
        j->failed = 1;
        return;
    }
    j->depth--;
    emit(j, array ? "]" : "}", 1);
}

// The writer's text holds no control character (its strings are escaped)
// but the line feed that ends it, which cmdf keeps only as a format's own.
void to_cmd(void *ctx, const char *bytes, size_t len)
{
    if (len == 1 && *bytes == '\n')
        cmdf(ctx, "\n");
    else
        cmdf(ctx, "%.*s", (int)len, bytes);
}

}  // namespace

extern "C" {

void jsonInit(json_writer *j, json_sink sink, void *arg)
{
    memset(j, 0, sizeof *j);
    j->sink = sink;
    j->arg = arg;
}

void jsonInitCmd(json_writer *j, void *ctx) { jsonInit(j, to_cmd, ctx); }

void jsonObjectBegin(json_writer *j, const char *key) { open_level(j, key, false); }
void jsonObjectEnd(json_writer *j) { close_level(j, false); }
void jsonArrayBegin(json_writer *j, const char *key) { open_level(j, key, true); }
void jsonArrayEnd(json_writer *j) { close_level(j, true); }

void jsonStringN(json_writer *j, const char *key, const char *value, size_t len)
{
    if (!member(j, key))
        return;
    if (value)
        quoted(j, value, len);
    else
        emit_s(j, "null");
}

void jsonString(json_writer *j, const char *key, const char *value)
{
    jsonStringN(j, key, value, value ? strlen(value) : 0);
}

void jsonInt(json_writer *j, const char *key, int64_t value)
{
    char b[32];
    if (member(j, key))
        emit(j, b, (size_t)snprintf(b, sizeof b, "%lld", (long long)value));
}

void jsonUint(json_writer *j, const char *key, uint64_t value)
{
    char b[32];
    if (member(j, key))
        emit(j, b, (size_t)snprintf(b, sizeof b, "%llu", (unsigned long long)value));
}

void jsonBool(json_writer *j, const char *key, int value)
{
    if (member(j, key))
        emit_s(j, value ? "true" : "false");
}

void jsonNull(json_writer *j, const char *key)
{
    if (member(j, key))
        emit_s(j, "null");
}

int jsonEnd(json_writer *j)
{
    // Closes what the caller left open, innermost first. Cut levels only count down, so the array
    // flag does not matter for them.
    while (j->skipped || j->depth)
        close_level(j, j->skipped ? false : j->is_array[j->depth - 1]);
    emit(j, "\n", 1);
    return j->failed ? -1 : 0;
}

}  // extern "C"
