// SPDX-License-Identifier: MIT
// The list of injected failures named by WCR_FAIL (internal to libwcplat).
//
// Syntax: entries separated by commas, each `name` (fails for every id),
// `name:id` (fails for that id only) or `name#N` (the Nth call of that kind
// fails, once: N 1..999999999); spaces and tabs around names, ids, counts
// and commas are ignored, empty entries are skipped. A malformed entry is
// skipped and reported through the error callback; nothing else is read
// from it. The list is bounded: entries past FAIL_LIST_MAX are reported and
// skipped.
#pragma once

#include <stddef.h>

constexpr int FAIL_LIST_MAX = 32;
constexpr size_t FAIL_NAME_MAX = 47;

struct fail_entry {
    char name[FAIL_NAME_MAX + 1];
    int id;      // -1: every id
    long nth;    // > 0: a `name#N` entry (never matched by id)
    long calls;  // atomic: calls of `name` counted for a `name#N` entry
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

// True when `list` names `what` for `id` (`name#N` entries aside).
bool fail_list_match(const fail_list *list, const char *what, int id);

// Counts a call of kind `what` against every `what#N` entry; returns the
// call's number when it is one such an entry names, else 0. Any thread.
long fail_list_count(fail_list *list, const char *what);
