// SPDX-License-Identifier: MIT
#include "core/util.h"

#include <string.h>

size_t wc_strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    // With size 0, size - 1 would wrap to the maximum and the copy overrun dst.
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}
