// SPDX-License-Identifier: MIT
// WCR_FAIL parser: any text parses without reading or writing out of
// bounds, keeps at most FAIL_LIST_MAX entries, each a terminated name that
// then matches itself (a `name#N` entry: a call number in range instead).
#include <stdint.h>
#include <string.h>

#include <string>

#include "libs/fail_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size); // ends at a NUL byte, as getenv would
    fail_list list;
    int n = fail_list_parse(&list, text.c_str(), nullptr);
    if (n < 0 || n > FAIL_LIST_MAX || n != list.count)
        __builtin_trap();
    for (int i = 0; i < n; ++i) {
        const fail_entry &e = list.entry[i];
        size_t len = strnlen(e.name, sizeof e.name);
        if (len == 0 || len > FAIL_NAME_MAX || e.id < -1 || e.id > 65535)
            __builtin_trap();
        if (e.nth != 0) {
            if (e.nth < 1 || e.nth > 999999999 || e.id != -1)
                __builtin_trap();
        } else if (!fail_list_match(&list, e.name, e.id < 0 ? 7 : e.id)) {
            __builtin_trap();
        }
    }
    return 0;
}
