// SPDX-License-Identifier: MIT
// Fuzzes the profile reader with arbitrary file contents, then looks up
// every key the daemon reads.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/profile.h"

namespace {
const profile_default kDefaults[] = {
    {"NetlinkInterface", ""}, {"enable", "0"}, {"enable", "1"}, {nullptr, nullptr},
};
const int kSections[] = {0, 1, 3, 4, 7, 8, 9, 10};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("fuzz_profile", 0);
    static char path[64];
    if (fd < 0)
        return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        return 0;
    profile_init(0, path);
    for (int s : kSections) {
        profile_get_opts(0, s, "NetlinkInterface", kDefaults);
        profile_get_opts_int(0, s, "enable", kDefaults);
        profile_get_opts_int(0, s, "NetlinkInterface", kDefaults);
    }
    return 0;
}
