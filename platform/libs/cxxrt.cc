// SPDX-License-Identifier: MIT
// The two pieces of the C++ runtime that the platform's containers need,
// so that neither the daemon nor this library loads libstdc++ with the libm
// it pulls in: the idle daemon with five services is 2.2 MiB resident and
// 312 KiB Private_Dirty so, 3.5 MiB and 412 KiB with libstdc++
// (bench/process, procbench_runner). Built without exceptions, an allocation failure or a
// length error ends the process, as an uncaught exception would.
//
// Local to this library (platform/wcplat.map): they bind only its own
// references and never replace the operators of a plug-in or of anything
// else in the process.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char *what)
{
    static const char prefix[] = "wcplat: fatal: ";
    ssize_t rc = write(2, prefix, sizeof prefix - 1);
    rc = write(2, what, strlen(what));
    rc = write(2, "\n", 1);
    (void)rc;
    abort();
}

}  // namespace

void *operator new(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        die("out of memory");
    return p;
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace std {
[[noreturn]] void __throw_bad_alloc() { die("out of memory"); }
[[noreturn]] void __throw_length_error(const char *what) { die(what); }
}  // namespace std
