// SPDX-License-Identifier: MIT
// Profile (configuration) reader.
//
// Syntax, line by line:
//   [name]          starts section `name` (case-insensitive); text after ']'
//                   other than blanks makes the line bad
//   key = value     a pair of the current section; blanks around key and
//                   value are dropped; the value runs to the end of the line
//                   (';' or '#' inside a value are part of it)
//   # ... / ; ...   comment, when first on the line; empty lines are skipped
// Section numbers: 1 [main], 3 [pmlo], 4 [erp], 7 [detsched], 8 [admctrl],
// 9 [energy]. A key repeated in a section: the later pair wins.
//
// Bad input is reported through the debug log as "file:line: what" (level 0,
// on behalf of service 0) and skipped; it never stops the reader:
//   - a line without '=', a header without ']', an empty key;
//   - pairs under a bad header (until the next good one) or before any header;
//   - a line holding control bytes (binary junk);
//   - a line longer than PROFILE_LINE_MAX bytes (skipped whole, however long);
//   - everything after the first FILE_MAX bytes of the file.
// A missing or unreadable file, or one that is not a regular file (a FIFO,
// a device, a folder), leaves every lookup on its default; so does a file
// whose table finds no memory (reported, and profile_init tells the caller
// with ENOMEM, as it tells EMFILE or ENFILE from open).
//
// The table is plain C storage: each key and value a string of its own, the
// pairs an array grown as needed. Every allocation is checked, so that a
// shortage is a failed read, never the end of the process.
//
// profile_reload reads a file the same way into a new table and puts it in
// place only when nothing in it was bad; otherwise the table in use stays.
//
// Thread safety: profile_init on one thread before the lookups; lookups
// read an immutable table and may run on any thread. A reload swaps the
// table while lookups may run: the table it replaces is freed only at the
// reload after it, so a lookup under way and the strings it handed out stay
// valid until then.
#include "platform/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dbg.h"

namespace {

constexpr size_t PROFILE_LINE_MAX = 1024;  // bytes of one line, without its newline
constexpr size_t FILE_MAX = 256 * 1024;    // bytes of the file that are read

struct section_name {
    int number;
    const char *name;
};
constexpr section_name SECTIONS[] = {
    {1, "main"}, {3, "pmlo"}, {4, "erp"}, {7, "detsched"}, {8, "admctrl"}, {9, "energy"},
};

struct pair {
    int section;  // section number, 0 for a section that has none
    int line;
    char *key;    // malloc'd
    char *value;  // malloc'd
};

struct profile {
    char *path;   // malloc'd; null without a file
    pair *pairs;  // malloc'd array of `cap`, `count` in use
    size_t count, cap;
};

void profile_free(profile *p)
{
    if (!p)
        return;
    for (size_t i = 0; i < p->count; ++i) {
        free(p->pairs[i].key);
        free(p->pairs[i].value);
    }
    free(p->pairs);
    free(p->path);
    free(p);
}

// [b, e) as a string of its own; null when there is no memory.
char *copy(const char *b, const char *e)
{
    size_t n = (size_t)(e - b);
    char *s = static_cast<char *>(malloc(n + 1));
    if (s) {
        memcpy(s, b, n);
        s[n] = '\0';
    }
    return s;
}

profile *current;  // atomic pointer; replaced by profile_init and profile_reload
profile *retired;  // replaced by the last reload, freed by the next one

dbg_module *log_handle() { return dbgModuleFind(0, "profile"); }

int section_number(const char *name, size_t len)
{
    for (const section_name &s : SECTIONS)
        if (strlen(s.name) == len && strncasecmp(s.name, name, len) == 0)
            return s.number;
    return 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void trim(const char **b, const char **e)
{
    while (*b < *e && is_blank(**b))
        ++*b;
    while (*e > *b && is_blank((*e)[-1]))
        --*e;
}

// Parser state across lines.
struct reader {
    profile *p;
    const char *file;
    int section = -1;  // -1: before any header; -2: under a bad header
    bool bad_section_noted = false;
    bool outside_noted = false;
    bool no_memory = false;  // a pair could not be stored: the read fails
    int bad = 0;             // lines reported bad
};

void report(reader &r, int line, const char *what)
{
    ++r.bad;
    Dbgf(log_handle(), 0, 0, "profile: %s:%d: %s", r.file, line, what);
}

void parse_line(reader &r, int line, const char *b, const char *e)
{
    for (const char *c = b; c < e; ++c) {
        unsigned char u = (unsigned char)*c;
        if (u < 0x20 && u != '\t' && u != '\r') {
            report(r, line, "line holds binary data, ignored");
            return;
        }
    }
    trim(&b, &e);
    if (b == e || *b == '#' || *b == ';')
        return;
    if (*b == '[') {
        const char *close = (const char *)memchr(b, ']', (size_t)(e - b));
        const char *rest = close ? close + 1 : e;
        while (rest < e && is_blank(*rest))
            ++rest;
        if (!close || rest != e) {
            report(r, line,
                   close ? "text after ']' in a section header, section ignored"
                         : "section header without ']', section ignored");
            r.section = -2;
            r.bad_section_noted = false;
            return;
        }
        const char *nb = b + 1, *ne = close;
        trim(&nb, &ne);
        r.section = section_number(nb, (size_t)(ne - nb));
        if (r.section == 0)
            Dbgf(log_handle(), 0, 1, "profile: %s:%d: section [%.*s] is not used by this daemon",
                 r.file, line, (int)(ne - nb), nb);
        return;
    }
    const char *eq = (const char *)memchr(b, '=', (size_t)(e - b));
    if (!eq) {
        report(r, line, "line is neither a section header nor key = value, ignored");
        return;
    }
    const char *kb = b, *ke = eq, *vb = eq + 1, *ve = e;
    trim(&kb, &ke);
    trim(&vb, &ve);
    if (kb == ke) {
        report(r, line, "empty key, ignored");
        return;
    }
    if (r.section == -2) {
        if (!r.bad_section_noted)
            report(r, line, "pairs under the bad section header are ignored");
        r.bad_section_noted = true;
        return;
    }
    if (r.section == -1) {
        if (!r.outside_noted)
            report(r, line, "pairs before the first section header are ignored");
        r.outside_noted = true;
        return;
    }
    profile *p = r.p;
    for (size_t i = 0; i < p->count; ++i) {
        pair &old = p->pairs[i];
        if (old.section == r.section && strlen(old.key) == (size_t)(ke - kb) &&
            memcmp(old.key, kb, (size_t)(ke - kb)) == 0) {
            Dbgf(log_handle(), 0, 1, "profile: %s:%d: key repeats line %d, this value applies",
                 r.file, line, old.line);
            char *value = copy(vb, ve);
            if (!value) {
                r.no_memory = true;
                return;
            }
            free(old.value);
            old.value = value;
            old.line = line;
            return;
        }
    }
    if (p->count == p->cap) {
        size_t cap = p->cap ? 2 * p->cap : 8;
        pair *grown = static_cast<pair *>(realloc(p->pairs, cap * sizeof *grown));
        if (!grown) {
            r.no_memory = true;
            return;
        }
        p->pairs = grown;
        p->cap = cap;
    }
    pair x = {r.section, line, copy(kb, ke), copy(vb, ve)};
    if (!x.key || !x.value) {
        free(x.key);
        free(x.value);
        r.no_memory = true;
        return;
    }
    p->pairs[p->count++] = x;
}

// Reads the file in blocks, cutting it into lines with a bounded buffer: an
// overlong line is skipped up to its newline whatever its length. Returns 0,
// else the errno of the failure; *bad gets the number of bad lines.
int load(profile *p, const char *path, int *bad)
{
    // Non-blocking, so that a FIFO without a writer (or a device) cannot
    // hold the start-up in open(); only a regular file is read.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        Dbgf(log_handle(), 0, 0, "profile: cannot open %s: %s; defaults apply", path, strerror(e));
        return e;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Dbgf(log_handle(), 0, 0, "profile: cannot read %s: not a regular file; defaults apply",
             path);
        close(fd);
        return EINVAL;
    }
    reader r;
    r.p = p;
    r.file = path;
    char line[PROFILE_LINE_MAX];
    size_t len = 0;
    bool overlong = false;
    int lineno = 1;
    size_t total = 0;
    char block[4096];
    int err = 0;
    while (!r.no_memory) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            Dbgf(log_handle(), 0, 0, "profile: reading %s: %s", path, strerror(err));
            break;
        }
        if (n == 0)
            break;
        size_t take = (size_t)n;
        bool cut = false;
        if (total + take > FILE_MAX) {
            take = FILE_MAX - total;
            cut = true;
        }
        total += take;
        for (size_t i = 0; i < take && !r.no_memory; ++i) {
            char c = block[i];
            if (c == '\n') {
                if (overlong)
                    report(r, lineno, "line longer than 1024 bytes, ignored");
                else
                    parse_line(r, lineno, line, line + len);
                ++lineno;
                len = 0;
                overlong = false;
            } else if (!overlong) {
                if (len == PROFILE_LINE_MAX)
                    overlong = true;
                else
                    line[len++] = c;
            }
        }
        if (cut) {
            Dbgf(log_handle(), 0, 0,
                 "profile: %s:%d: file larger than %zu bytes, the rest is ignored", path, lineno,
                 FILE_MAX);
            ++r.bad;
            len = 0;
            overlong = false;
            break;
        }
    }
    if (r.no_memory) {
        err = ENOMEM;
    } else if (overlong) {
        report(r, lineno, "line longer than 1024 bytes, ignored");
    } else if (len > 0) {
        parse_line(r, lineno, line, line + len);  // last line without a newline
        if (r.no_memory)
            err = ENOMEM;
    }
    close(fd);
    if (err == ENOMEM)
        Dbgf(log_handle(), 0, 0, "profile: reading %s: %s; defaults apply", path, strerror(err));
    *bad = r.bad;
    return err;
}

const char *default_for(const char *key, const profile_default *defaults)
{
    if (!key || !defaults)
        return nullptr;
    for (const profile_default *d = defaults; d->key || d->value; ++d)
        if (d->key && strcmp(d->key, key) == 0)
            return d->value;
    return nullptr;
}

const pair *find(const profile *p, int section, const char *key)
{
    if (!p || !key)
        return nullptr;
    for (size_t i = 0; i < p->count; ++i)
        if (p->pairs[i].section == section && strcmp(p->pairs[i].key, key) == 0)
            return &p->pairs[i];
    return nullptr;
}

// Whole-text decimal integer within int range.
bool parse_int(const char *s, int *out)
{
    if (!s || !*s)
        return false;
    errno = 0;
    char *end;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    return true;
}

// A new table of `path`; null with *err set (an errno) when it could not
// be read, *bad the number of bad lines.
profile *read_profile(const char *path, int *err, int *bad)
{
    *bad = 0;
    profile *p = static_cast<profile *>(calloc(1, sizeof(profile)));
    *err = p ? 0 : ENOMEM;
    if (p && path) {
        p->path = strdup(path);
        *err = p->path ? load(p, path, bad) : ENOMEM;
    }
    if (*err == ENOMEM && (!p || !p->path))
        Dbgf(log_handle(), 0, 0, "profile: reading %s: %s; defaults apply",
             path ? path : "(no file)", strerror(*err));
    if (*err == ENOMEM) {  // a part of a table is no table
        profile_free(p);
        p = nullptr;
    }
    return p;
}

}  // namespace

extern "C" int profile_init(int, const char *path)
{
    int err, bad;
    profile *p = read_profile(path, &err, &bad);
    profile *old = __atomic_exchange_n(&current, p, __ATOMIC_ACQ_REL);
    profile_free(old);  // lookups run after profile_init, not during it
    errno = err;
    return err ? -1 : 0;
}

extern "C" int profile_reload(int, const char *path, const profile_key *ints)
{
    if (!path)
        return -1;
    int err, bad;
    profile *p = read_profile(path, &err, &bad);
    for (const profile_key *k = ints; err == 0 && k && k->key; ++k) {
        const pair *x = find(p, k->section, k->key);
        int v;
        if (x && !parse_int(x->value, &v)) {
            Dbgf(log_handle(), 0, 0, "profile: %s:%d: %s = \"%.64s\" is not an integer", path,
                 x->line, k->key, x->value);
            ++bad;
        }
    }
    if (err != 0 || bad != 0) {
        profile_free(p);
        return -1;
    }
    profile *old = __atomic_exchange_n(&current, p, __ATOMIC_ACQ_REL);
    profile_free(retired);
    retired = old;
    return 0;
}

extern "C" const char *profile_get_opts(int, int section, const char *key,
                                        const profile_default *defaults)
{
    const profile *p = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
    if (const pair *x = find(p, section, key))
        return x->value;
    return default_for(key, defaults);
}

extern "C" int profile_get_opts_int(int, int section, const char *key,
                                    const profile_default *defaults)
{
    const profile *p = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
    const char *def = default_for(key, defaults);
    int v = 0;
    if (const pair *x = find(p, section, key)) {
        if (parse_int(x->value, &v))
            return v;
        Dbgf(log_handle(), 0, 0, "profile: %s:%d: %s = \"%.64s\" is not an integer, using %s",
             p->path, x->line, key, x->value, def ? def : "0");
    }
    if (parse_int(def, &v))
        return v;
    return 0;
}
