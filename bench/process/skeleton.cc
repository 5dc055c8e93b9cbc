// Baseline process of the whole-process figures: a C++ program with seven
// threads (main and six others), each blocked in epoll_wait on an epoll set
// of its own, as the daemon's threads are when idle. It says "ready" on
// standard output once every thread is about to block, and ends on SIGTERM
// by the default action. With "--exit" it returns at once (the trivial
// process of the start-up baseline). Written with std::thread, so that it
// carries the C++ runtime (libstdc++, libm, libgcc_s) as the daemon does.
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 7;

void block_forever()
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev;
    for (;;)
        epoll_wait(ep, &ev, 1, -1);
}

pthread_barrier_t started;

void thread_main()
{
    pthread_barrier_wait(&started);
    block_forever();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--exit") == 0)
        return 0;
    pthread_barrier_init(&started, nullptr, kThreads);
    std::vector<std::thread> threads;
    for (int i = 1; i < kThreads; i++)
        threads.emplace_back(thread_main);
    pthread_barrier_wait(&started);
    static const char ready[] = "ready\n";
    if (write(1, ready, sizeof ready - 1) < 0)
        return 1;
    block_forever();
}
