// SPDX-License-Identifier: MIT
// WCR_FAIL parser and matcher: pure functions over a caller-owned list.
#include "fail_list.h"

#include <string.h>

namespace {

// Turns comma-separated text into a bounded list of failure entries and answers, call by call,
// whether one applies. Each piece between commas is trimmed, split at ':' or '#', checked in full
// and only then stored, so a rejected piece leaves the list as it was. The two queries look at
// disjoint entries: matching reads those without a call number, counting advances those with one.
// Parsing uses plain stores, so it must finish before other threads query the list.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Trims blanks off both ends of [*b, *e).
void trim(const char **b, const char **e)
{
    while (*b < *e && is_blank(**b))
        ++*b;
    while (*e > *b && is_blank((*e)[-1]))
        --*e;
}

// Decimal number of at most `digits` digits spanning exactly [b, e); -1
// otherwise.
long parse_number(const char *b, const char *e, int digits)
{
    // The digit limit also prevents overflow: nine digits give at most 999999999, which fits a
    // 32-bit long.
    if (b == e || e - b > digits)
        return -1;
    long v = 0;
    for (const char *p = b; p < e; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

void report(fail_list_err_fn err, const char *what, const char *b, const char *e)
{
    if (err)
        err(what, b, (size_t)(e - b));
}

// Adds the entry [b, e) (already split at the comma).
void add_entry(fail_list *list, const char *b, const char *e, fail_list_err_fn err)
{
    trim(&b, &e);
    if (b == e)
        return;  // empty entry, e.g. "a,,b" or a trailing comma
    const char *colon = static_cast<const char *>(memchr(b, ':', (size_t)(e - b)));
    // A colon wins over '#': "a#b:3" is the name "a#b" with id 3.
    const char *hash = colon ? nullptr : static_cast<const char *>(memchr(b, '#', (size_t)(e - b)));
    const char *sep = colon ? colon : hash;
    const char *name_end = sep ? sep : e;
    const char *nb = b;
    trim(&nb, &name_end);
    int id = -1;
    long nth = 0;
    if (sep) {
        const char *ib = sep + 1, *ie = e;
        trim(&ib, &ie);
        long v = parse_number(ib, ie, colon ? 5 : 9);
        // Five digits still admit 99999, hence the upper bound; -1 covers malformed text.
        if (colon && (v < 0 || v > 65535)) {
            report(err, "bad id", b, e);
            return;
        }
        // Zero is refused because nth == 0 marks an entry without a call number.
        if (hash && v < 1) {
            report(err, "bad call number", b, e);
            return;
        }
        if (colon)
            id = (int)v;
        else
            nth = v;
    }
    size_t len = (size_t)(name_end - nb);
    if (len == 0) {
        report(err, "no name", b, e);
        return;
    }
    if (len > FAIL_NAME_MAX) {
        report(err, "name too long", b, e);
        return;
    }
    for (const char *p = nb; p < name_end; ++p) {
        if (is_blank(*p)) {
            report(err, "blank inside name", b, e);
            return;
        }
    }
    // Checked last, so a malformed entry is reported for its own fault even when the list is full.
    if (list->count >= FAIL_LIST_MAX) {
        report(err, "too many entries", b, e);
        return;
    }
    fail_entry *f = &list->entry[list->count++];
    memcpy(f->name, nb, len);
    f->name[len] = '\0';
    f->id = id;
    f->nth = nth;
    f->calls = 0;
}

}  // namespace

int fail_list_parse(fail_list *list, const char *text, fail_list_err_fn err)
{
    list->count = 0;
    if (!text)
        return 0;
    const char *b = text;
    for (;;) {
        const char *e = strchr(b, ',');
        if (!e)
            e = b + strlen(b);
        add_entry(list, b, e, err);
        if (*e == '\0')
            break;
        b = e + 1;
    }
    return list->count;
}

bool fail_list_match(const fail_list *list, const char *what, int id)
{
    if (!what)
        return false;
    for (int i = 0; i < list->count; ++i) {
        const fail_entry *f = &list->entry[i];
        if (f->nth == 0 && (f->id < 0 || f->id == id) && strcmp(f->name, what) == 0)
            return true;
    }
    return false;
}

long fail_list_count(fail_list *list, const char *what)
{
    if (!what)
        return 0;
    long hit = 0;
    // No early exit: with "x#2,x#5" both counters must advance on each call of x.
    for (int i = 0; i < list->count; ++i) {
        fail_entry *f = &list->entry[i];
        if (f->nth == 0 || strcmp(f->name, what) != 0)
            continue;
        // The atomic increment gives concurrent calls distinct numbers, so just one of them sees
        // nth.
        long n = __atomic_add_fetch(&f->calls, 1, __ATOMIC_RELAXED);
        if (n == f->nth)
            hit = n;
    }
    return hit;
}
