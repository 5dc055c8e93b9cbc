// SPDX-License-Identifier: MIT
// Message module: delivery, acceptance, generations, payload ownership.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "harness.h"
#include "platform/md.h"
#include "platform/svc.h"

using rt_test::Recorder;
using rt_test::SvcThread;

namespace {

struct Seen {
    uint32_t kind;
    uint32_t event_id;
    uint32_t type;
    uint32_t value;
    uint32_t src;
    bool has_msg;
};

Recorder<Seen> *g_seen;
Recorder<Seen> *g_seen2;

Seen describe(const md_event *e)
{
    Seen s{e->kind, e->event_id, 0, 0, 0, e->msg != nullptr};
    if (e->msg) {
        s.type = e->msg->type;
        s.value = e->msg->value;
        s.src = md_msg_get_src_service(e->msg);
    }
    return s;
}

void record_cb(md_event *e) { g_seen->add(describe(e)); }
void record2_cb(md_event *e) { g_seen2->add(describe(e)); }

// Frees the payload itself, as the daemon's callback does for control
// messages: the module must not free it again.
void freeing_cb(md_event *e)
{
    if (e->msg && e->msg->payload) {
        free(e->msg->payload);
        e->msg->payload = nullptr;
    }
    g_seen->add(describe(e));
}

constexpr uint32_t kTestType = 7;

class MdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = &seen_;
        g_seen2 = &seen2_;
    }
    Recorder<Seen> seen_;
    Recorder<Seen> seen2_;
};

TEST_F(MdTest, MessagesCrossThreadsInOrder)
{
    SvcThread svc(1, {.setup = [] { md_listen_table_register(1, MD_EVENT_MESSAGE, 0, record_cb); }});
    // Several laps around the ring; the producer keeps at most a window of
    // messages in flight, below the ring's size, so nothing is dropped.
    constexpr uint32_t kCount = 2000;
    constexpr uint32_t kWindow = 100;
    std::thread producer([this] {
        for (uint32_t i = 0; i < kCount; ++i) {
            if (i % kWindow == 0) {
                ASSERT_TRUE(seen_.wait_count(i));
            }
            ASSERT_EQ(md_send_msg(5, 1, kTestType, i, nullptr), 0);
        }
    });
    producer.join();
    ASSERT_TRUE(seen_.wait_count(kCount));
    auto items = seen_.items();
    ASSERT_EQ(items.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(items[i].value, i);
        EXPECT_EQ(items[i].src, 5u);
        EXPECT_EQ(items[i].kind, MD_EVENT_MESSAGE);
        EXPECT_EQ(items[i].event_id, kTestType);
    }
}

TEST_F(MdTest, SeveralSendersEachKeepTheirOrder)
{
    SvcThread svc(2, {.setup = [] { md_listen_table_register(2, MD_EVENT_MESSAGE, 0, record_cb); }});
    constexpr uint32_t kSenders = 4;
    constexpr uint32_t kEach = 1000;
    // Senders run concurrently in rounds of kRound; before round r a sender
    // waits for rounds up to r - 2 of all senders to arrive, so at most
    // 2 * kSenders * kRound messages (200, below the ring's size) are in
    // flight and nothing is dropped.
    constexpr uint32_t kRound = 25;
    std::vector<std::thread> senders;
    for (uint32_t src = 1; src <= kSenders; ++src)
        senders.emplace_back([this, src] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint32_t round = i / kRound;
                if (i % kRound == 0 && round >= 2) {
                    ASSERT_TRUE(seen_.wait_count((size_t)(round - 1) * kRound * kSenders));
                }
                ASSERT_EQ(md_send_msg(src, 2, kTestType, i, malloc(8)), 0);
            }
        });
    for (auto &t : senders)
        t.join();
    ASSERT_TRUE(seen_.wait_count(kSenders * kEach));
    svc.run([] {});  // one more pass: nothing beyond what was sent
    auto items = seen_.items();
    ASSERT_EQ(items.size(), kSenders * kEach);
    uint32_t next[kSenders + 1] = {};
    for (const Seen &m : items) {
        ASSERT_GE(m.src, 1u);
        ASSERT_LE(m.src, kSenders);
        EXPECT_EQ(m.value, next[m.src]) << "sender " << m.src;
        next[m.src] = m.value + 1;
    }
}

TEST_F(MdTest, AFullQueueDropsAndFreesAndRecovers)
{
    // The endpoint is not hooked yet: what is sent stays queued until the
    // ring is full; the rest is dropped, its payload freed (LSan checks).
    SvcThread svc(3, {.hook = false,
                      .setup = [] { md_listen_table_register(3, MD_EVENT_MESSAGE, 0, record_cb); }});
    uint32_t accepted = 0;
    while (accepted < 1000000 && md_send_msg(0, 3, kTestType, accepted, malloc(16)) == 0)
        ++accepted;
    ASSERT_GT(accepted, 0u);
    ASSERT_LT(accepted, 1000000u) << "the queue has no bound";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(md_send_msg(0, 3, MD_MSG_DRIVER, 1, md_payload_alloc(16)), -1);
    // Hooked: everything accepted arrives, in order, and the queue takes
    // messages again.
    svc.run([] { ASSERT_EQ(md_do_listen_init_cb(3), 0); });
    ASSERT_TRUE(seen_.wait_count(accepted));
    ASSERT_EQ(md_send_msg(0, 3, kTestType, accepted, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(accepted + 1));
    auto items = seen_.items();
    ASSERT_EQ(items.size(), accepted + 1);
    for (uint32_t i = 0; i <= accepted; ++i)
        ASSERT_EQ(items[i].value, i);
}

TEST_F(MdTest, EndpointZeroAcceptsBeforeItsThreadAndKeepsTheMessage)
{
    // Endpoint 0 takes messages from process start: sent before its thread
    // exists, delivered once it runs.
    ASSERT_EQ(md_send_ctrl_msg_to_service(3, 0, CTRL_DEINIT_DONE), 0);
    SvcThread main0(0, {.setup = [] { md_listen_table_register(0, MD_EVENT_MESSAGE, 0, record_cb); }});
    ASSERT_TRUE(seen_.wait_count(1));
    Seen s = seen_.items()[0];
    EXPECT_EQ(s.type, MD_MSG_CONTROL);
    EXPECT_EQ(s.value, (uint32_t)CTRL_DEINIT_DONE);
    EXPECT_EQ(s.src, 3u);
}

TEST_F(MdTest, ServiceEndpointAcceptanceFollowsTheThreadsLife)
{
    // Nothing created: dropped (its payload freed; LSan checks the leak).
    EXPECT_EQ(md_send_msg(0, 2, kTestType, 1, malloc(32)), -1);
    EXPECT_EQ(md_send_msg(0, 2, MD_MSG_DRIVER, 1, md_payload_alloc(16)), -1);

    // Created, not started yet: accepted and kept for the new thread.
    wc_created_set(2);
    EXPECT_EQ(md_send_msg(0, 2, kTestType, 2, malloc(8)), 0);
    {
        SvcThread svc(2, {.daemon_like = true,
                          .setup = [] { md_listen_table_register(2, MD_EVENT_MESSAGE, 0, record_cb); }});
        EXPECT_EQ(md_send_msg(0, 2, kTestType, 3, nullptr), 0);
        ASSERT_TRUE(seen_.wait_count(2));
        svc.post([] { evloopAbort(2); });
        svc.join_keep_table();
        // Ended, not joined yet (created bit still set, exited 1): dropped.
        EXPECT_EQ(md_send_msg(0, 2, kTestType, 9, malloc(8)), -1);
        svc.join();
    }
    // Joined: created bit clear again, dropped.
    EXPECT_EQ(md_send_msg(0, 2, kTestType, 4, malloc(8)), -1);
    auto items = seen_.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value, 2u);
    EXPECT_EQ(items[1].value, 3u);
}

TEST_F(MdTest, RestartedIdDoesNotSeeTheEarlierThreadsMessages)
{
    {
        // The first thread never hooks its endpoint: what is sent to it stays
        // queued until it ends, and is flushed then.
        SvcThread first(4, {.hook = false});
        for (uint32_t i = 0; i < 10; ++i)
            ASSERT_EQ(md_send_msg(0, 4, kTestType, 100 + i, malloc(16)), 0);
    }
    SvcThread second(4, {.setup = [] { md_listen_table_register(4, MD_EVENT_MESSAGE, 0, record_cb); }});
    ASSERT_EQ(md_send_msg(0, 4, kTestType, 1, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(1));
    second.run([] {});  // one more pass: anything stale would have shown up by now
    auto items = seen_.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].value, 1u);
}

TEST_F(MdTest, PayloadIsFreedExactlyOnce)
{
    SvcThread main0(0, {.setup = [] {
                            md_listen_table_register(0, MD_EVENT_MESSAGE, kTestType, freeing_cb);
                            md_listen_table_register(0, MD_EVENT_MESSAGE, MD_MSG_CONTROL, record_cb);
                        }});
    // Freed and cleared by the listener: the module must not free it again
    // (ASan reports a double free).
    ASSERT_EQ(md_send_msg(1, 0, kTestType, 1, malloc(64)), 0);
    // Left attached by the listener: the module frees it (LSan reports a leak).
    ASSERT_EQ(md_send_msg(1, 0, MD_MSG_CONTROL, CTRL_START, malloc(64)), 0);
    ASSERT_TRUE(seen_.wait_count(2));
}

TEST_F(MdTest, DriverPayloadKnowsItsLength)
{
    // 16-byte aligned whatever malloc's own alignment (8 on 32-bit CPUs):
    // several live buffers, so that one lucky address proves nothing.
    void *live[8];
    for (size_t i = 0; i < 8; i++) {
        live[i] = md_payload_alloc(1 + 13 * i);
        ASSERT_NE(live[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(live[i]) % 16, 0u) << "buffer " << i;
        EXPECT_EQ(md_payload_len(live[i]), 1 + 13 * i);
    }
    for (void *q : live)
        md_payload_free(q);
    void *p = md_payload_alloc(37);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(md_payload_len(p), 37u);
    memset(p, 0xab, 37);
    EXPECT_EQ(md_payload_len(nullptr), 0u);
    // A driver message with no listener to take it: the module frees it
    // with md_payload_free.
    SvcThread main0(0, {.setup = [] { md_listen_table_register(0, MD_EVENT_MESSAGE, 0, record_cb); }});
    ASSERT_EQ(md_send_driver_msg(3, 99, p), 0);
    ASSERT_TRUE(seen_.wait_count(1));
    Seen s = seen_.items()[0];
    EXPECT_EQ(s.type, MD_MSG_DRIVER);
    EXPECT_EQ(s.value, 99u);
    EXPECT_EQ(s.src, 3u);
}

TEST_F(MdTest, PayloadStillQueuedAtExitIsHeldNotLost)
{
    // Services keep reporting while the main thread, its loop ended, joins
    // them: what they sent last is still queued when the process exits. The
    // module holds it, so LeakSanitizer, checking when the child exits,
    // must find it reachable rather than report it lost (which ends the
    // child with another status). A child of its own, so that the messages
    // left queued reach no other test.
    EXPECT_EXIT(
        {
            int sent = 0;
            for (uint32_t i = 0; i < 4; ++i)
                sent += md_send_driver_msg(1 + i, i, md_payload_alloc(48)) == 0;
            exit(sent == 4 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MdTest, ListenersFilterByKindAndEventId)
{
    SvcThread main0(0, {.setup = [] {
                            md_listen_table_register(0, MD_EVENT_MESSAGE, 0, record_cb);
                            md_listen_table_register(0, MD_EVENT_SYSTEM, MD_SYSTEM_TERMINATE, record2_cb);
                        }});
    ASSERT_EQ(md_raise_terminate(), 0);
    ASSERT_EQ(md_send_msg(2, 0, kTestType, 5, nullptr), 0);
    ASSERT_TRUE(seen2_.wait_count(1));
    ASSERT_TRUE(seen_.wait_count(1));
    main0.run([] {});
    Seen sys = seen2_.items()[0];
    EXPECT_EQ(sys.kind, MD_EVENT_SYSTEM);
    EXPECT_EQ(sys.event_id, MD_SYSTEM_TERMINATE);
    EXPECT_FALSE(sys.has_msg);
    ASSERT_EQ(seen_.size(), 1u);  // the system event is not a message
    EXPECT_EQ(seen_.items()[0].value, 5u);
    EXPECT_EQ(seen2_.size(), 1u);  // and the message is not a system event
}

TEST_F(MdTest, BadIdsAreRefusedWithoutHarm)
{
    const uint32_t bad[] = {6, 7, 16, 31, 32, 255, 256, 1u << 20, 0xffffffffu};
    for (uint32_t id : bad) {
        SCOPED_TRACE(id);
        EXPECT_EQ(md_send_msg(0, id, kTestType, 0, malloc(4)), -1);
        EXPECT_EQ(md_send_ctrl_msg_to_service(0, id, CTRL_EXIT), -1);
        EXPECT_EQ(md_init((int)id), -1);
        EXPECT_EQ(md_do_listen_init_cb((int)id), -1);
        EXPECT_EQ(md_listen_table_register((int)id, MD_EVENT_MESSAGE, 0, record_cb), -1);
    }
    EXPECT_EQ(md_listen_table_register(0, MD_EVENT_MESSAGE, 0, nullptr), -1);
    EXPECT_EQ(md_msg_get_src_service(nullptr), 0xffffffffu);
}

// A listener registered on endpoint 0 by another thread is dropped with that
// thread; a removal that meets its callback running waits for it to return.
std::atomic<int> g_slow_calls;
std::mutex g_slow_mu;
std::condition_variable g_slow_cv;
bool g_slow_entered, g_slow_release, g_slow_returned;

void slow_cb(md_event *)
{
    int n = ++g_slow_calls;
    if (n != 1)
        return;
    std::unique_lock<std::mutex> g(g_slow_mu);
    g_slow_entered = true;
    g_slow_cv.notify_all();
    g_slow_cv.wait_for(g, rt_test::kDeadline, [] { return g_slow_release; });
    g_slow_returned = true;
}

TEST_F(MdTest, ListenerOfAnEndedThreadNeverRunsAgain)
{
    g_slow_calls = 0;
    g_slow_entered = g_slow_release = g_slow_returned = false;
    SvcThread main0(0, {.setup = [] { md_listen_table_register(0, MD_EVENT_MESSAGE, 0, record_cb); }});
    std::thread plugin([] { ASSERT_EQ(md_listen_table_register(0, MD_EVENT_MESSAGE, 0, slow_cb), 0); });
    plugin.join();
    // Its thread ended before any message: never called.
    ASSERT_EQ(md_send_msg(1, 0, kTestType, 1, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(1));
    EXPECT_EQ(g_slow_calls.load(), 0);

    // Now a listener whose thread ends while its callback is running.
    std::promise<void> go_end;
    std::promise<void> fn_done, registered;
    std::thread plugin2([&] {
        EXPECT_EQ(md_listen_table_register(0, MD_EVENT_MESSAGE, 0, slow_cb), 0);
        registered.set_value();
        go_end.get_future().wait();
        fn_done.set_value();  // the exit hooks run after this
    });
    registered.get_future().wait();
    ASSERT_EQ(md_send_msg(1, 0, kTestType, 2, nullptr), 0);
    {
        std::unique_lock<std::mutex> g(g_slow_mu);
        ASSERT_TRUE(g_slow_cv.wait_for(g, rt_test::kDeadline, [] { return g_slow_entered; }));
    }
    go_end.set_value();  // the thread ends; its exit hook must wait for slow_cb
    std::thread releaser([&] {
        fn_done.get_future().wait();
        std::lock_guard<std::mutex> g(g_slow_mu);
        g_slow_release = true;
        g_slow_cv.notify_all();
    });
    plugin2.join();
    {
        std::lock_guard<std::mutex> g(g_slow_mu);
        EXPECT_TRUE(g_slow_returned);  // the removal returned only after the callback
    }
    releaser.join();
    ASSERT_EQ(md_send_msg(1, 0, kTestType, 3, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(3));
    EXPECT_EQ(g_slow_calls.load(), 1);
}

}  // namespace

namespace {

// The endpoint hooked into its loop by a thread other than the one running
// the loop, with a listener of that other thread too: the pass takes the
// guarded way for both, delivers in order, and once that thread has ended
// neither its hook nor its listener acts again.
TEST_F(MdTest, HookAndListenerOfAnotherThreadDeliverUntilItEnds)
{
    SvcThread svc(4, {.hook = false,
                      .setup = [] { md_listen_table_register(4, MD_EVENT_MESSAGE, 0, record_cb); }});
    std::promise<void> hooked, go_end;
    std::thread plugin([&] {
        EXPECT_EQ(md_do_listen_init_cb(4), 0);
        EXPECT_EQ(md_listen_table_register(4, MD_EVENT_MESSAGE, 0, record2_cb), 0);
        hooked.set_value();
        go_end.get_future().wait();
    });
    hooked.get_future().wait();
    constexpr uint32_t kCount = 200;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(md_send_msg(1, 4, kTestType, i, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(kCount));
    ASSERT_TRUE(seen2_.wait_count(kCount));
    auto own = seen_.items();
    auto other = seen2_.items();
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(own[i].value, i);
        ASSERT_EQ(other[i].value, i);
    }
    go_end.set_value();
    plugin.join();
    // Sent while nothing watches the endpoint: it waits in the queue until
    // the loop's own thread hooks it, and only that thread's listener sees it.
    ASSERT_EQ(md_send_msg(1, 4, kTestType, kCount, nullptr), 0);
    svc.run([] { ASSERT_EQ(md_do_listen_init_cb(4), 0); });
    ASSERT_EQ(md_send_msg(1, 4, kTestType, kCount + 1, nullptr), 0);
    ASSERT_TRUE(seen_.wait_count(kCount + 2));
    own = seen_.items();
    EXPECT_EQ(own[kCount].value, kCount);
    EXPECT_EQ(own[kCount + 1].value, kCount + 1);
    EXPECT_EQ(seen2_.items().size(), (size_t)kCount);
}

}  // namespace
