// SPDX-License-Identifier: MIT
// Malloc arenas: threads that allocate at the same time share one arena, so
// none of them reserves another 64 MiB of address space.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "platform/md.h"

namespace {

// Arenas that glibc reports (one <heap nr="..."> element each).
int arena_count()
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    if (!f)
        return -1;
    malloc_info(0, f);
    fclose(f);
    int n = 0;
    for (std::string s(text, len); (s.find("<heap nr=") != std::string::npos);
         s.erase(0, s.find("<heap nr=") + 1))
        ++n;
    free(text);
    return n;
}

TEST(HeapTest, ThreadsAllocatingTogetherShareOneArena)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's arenas";
#endif
    // Eight threads alive at once, each allocating a payload as a service
    // does: without a bound each would get an arena of its own.
    constexpr int kThreads = 8;
    std::barrier all(kThreads + 1);
    std::vector<void *> payloads(kThreads);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&, i] {
            payloads[i] = md_payload_alloc(4096);
            all.arrive_and_wait();  // every thread has allocated
            all.arrive_and_wait();  // counted
            md_payload_free(payloads[i]);
        });
    all.arrive_and_wait();
    EXPECT_EQ(arena_count(), 1);
    all.arrive_and_wait();
    for (auto &t : ts)
        t.join();
}

}  // namespace
