// SPDX-License-Identifier: MIT
// The list of injected failures named by WCR_FAIL (internal to libwcplat).
//
// Syntax: entries separated by commas, each `name` (fails for every id) or
// `name:id` (fails for that id only); spaces and tabs around names, ids and
// commas are ignored, empty entries are skipped. A malformed entry is
// skipped and reported through the error callback; nothing else is read
// from it. The list is bounded: entries past FAIL_LIST_MAX are reported and
// skipped.
#pragma once

#include <stddef.h>

constexpr int FAIL_LIST_MAX = 32;
constexpr size_t FAIL_NAME_MAX = 47;

struct fail_entry {
    char name[FAIL_NAME_MAX + 1];
    int id;  // -1: every id
};

struct fail_list {
    int count;
    fail_entry entry[FAIL_LIST_MAX];
};

// Reports one skipped entry: `what` says why, `text`/`len` is the entry.
typedef void (*fail_list_err_fn)(const char *what, const char *text, size_t len);

// Parses `text` (null: empty list) into `list`. Returns the number of
// entries kept.
int fail_list_parse(fail_list *list, const char *text, fail_list_err_fn err);

// True when `list` names `what` for `id`.
bool fail_list_match(const fail_list *list, const char *what, int id);
