// SPDX-License-Identifier: MIT
// Test helpers: a service-like thread that runs loop `id` and executes jobs
// on it, and a recorder that tests wait on with a deadline.
#ifndef TESTS_PLATFORM_HARNESS_H
#define TESTS_PLATFORM_HARNESS_H

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/evloop.h"
#include "platform/md.h"
#include "wlcoord/service.h"

namespace rt_test {

constexpr auto kDeadline = std::chrono::seconds(10);

// Collects values from any thread; wait_count() blocks until enough arrived
// or the deadline passed.
template <typename T>
class Recorder {
public:
    void add(T v)
    {
        std::lock_guard<std::mutex> g(mu_);
        items_.push_back(v);
        cv_.notify_all();
    }
    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, kDeadline, [&] { return items_.size() >= n; });
    }
    std::vector<T> items()
    {
        std::lock_guard<std::mutex> g(mu_);
        return items_;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu_);
        return items_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

// A thread that behaves like a service thread of `id`: it names its id,
// opens its endpoint, hooks it into its loop and runs the loop until
// aborted. With `daemon_like`, it also keeps the service table as the daemon
// does (created bit around the thread's life, exited flag on the way out).
class SvcThread {
public:
    struct Options {
        bool md_init = true;
        bool hook = true;
        bool prepare = true;
        bool daemon_like = false;
        std::function<void()> setup;  // runs on the thread before the loop
    };

    SvcThread(int id, Options o) : id_(id), opt_(std::move(o))
    {
        jobfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (opt_.daemon_like) {
            __atomic_store_n(&service_data.exited[id_], 0, __ATOMIC_RELEASE);
            wc_created_set((unsigned)id_);
        }
        std::promise<void> ready;
        auto f = ready.get_future();
        t_ = std::thread([this, &ready] { body(ready); });
        f.wait();
    }
    explicit SvcThread(int id) : SvcThread(id, Options()) {}
    ~SvcThread()
    {
        stop();
        close(jobfd_);
    }

    // Runs `fn` on the thread, inside a pass of its loop, and waits for it;
    // whatever was sent to the thread's endpoint before the call has been
    // delivered by then. One hop would not do: a pass reports its events in
    // the order they became ready, and the job fd, level-triggered, is
    // queued again as soon as a pass reports it, so a job may come before
    // the messages sent just ahead of it. The second hop runs in a later
    // pass than every event that was ready with the first.
    void run(std::function<void()> fn)
    {
        std::promise<void> done;
        auto f = done.get_future();
        post([&] {
            post([&] {
                fn();
                done.set_value();
            });
        });
        f.wait();
    }
    // Runs `fn` on the thread without waiting.
    void post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            jobs_.push_back(std::move(fn));
        }
        uint64_t one = 1;
        ssize_t w = write(jobfd_, &one, sizeof one);
        (void)w;
    }
    // Aborts the loop (if still running) and joins the thread, as the
    // daemon's join does.
    void stop()
    {
        if (!t_.joinable())
            return;
        if (!__atomic_load_n(&ended_, __ATOMIC_ACQUIRE))
            post([this] { evloopAbort(id_); });
        join();
    }
    // Joins a thread whose loop ends by itself (CTRL_EXIT).
    void join()
    {
        if (t_.joinable())
            t_.join();
        // Also after join_keep_table: the daemon's join resets the table once.
        if (opt_.daemon_like && !table_reset_) {
            table_reset_ = true;
            wc_created_clear((unsigned)id_);
            __atomic_store_n(&service_data.exited[id_], 0, __ATOMIC_RELEASE);
        }
    }
    // Joins the thread but leaves the service table as the ended thread
    // left it (created bit set, exited 1): the window before the daemon's join.
    void join_keep_table()
    {
        if (t_.joinable())
            t_.join();
    }
    int id() const { return id_; }

private:
    bool table_reset_ = false;
    static void job_cb(int fd, uint32_t, void *arg)
    {
        auto *self = static_cast<SvcThread *>(arg);
        uint64_t v;
        ssize_t r = read(fd, &v, sizeof v);
        (void)r;
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> g(self->mu_);
            jobs.swap(self->jobs_);
        }
        for (auto &j : jobs)
            j();
    }
    void body(std::promise<void> &ready)
    {
        if (opt_.md_init)
            md_init(id_);
        evloopFdAdd(id_, jobfd_, EPOLLIN, job_cb, this);
        if (opt_.setup)
            opt_.setup();
        if (opt_.hook)
            md_do_listen_init_cb(id_);
        if (opt_.prepare)
            evloopRunPrepare(id_);
        ready.set_value();
        while (!evloopIsAbort(id_))
            evloopOnce(id_);
        __atomic_store_n(&ended_, true, __ATOMIC_RELEASE);
        if (opt_.daemon_like)
            __atomic_store_n(&service_data.exited[id_], 1, __ATOMIC_RELEASE);
    }

    int id_;
    Options opt_;
    int jobfd_;
    std::thread t_;
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    bool ended_ = false;
};

}  // namespace rt_test

#endif
