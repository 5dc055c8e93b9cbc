// SPDX-License-Identifier: MIT
// Service side of the control protocol, seen from the main thread's endpoint.
#include <gtest/gtest.h>

#include <atomic>

#include "harness.h"
#include "platform/md.h"
#include "platform/svc.h"

using rt_test::Recorder;
using rt_test::SvcThread;

namespace {

struct Ctrl {
    uint32_t src;
    uint32_t code;
};
Recorder<Ctrl> *g_main_seen;

void main_cb(md_event *e)
{
    if (e && e->msg && e->msg->type == MD_MSG_CONTROL)
        g_main_seen->add({md_msg_get_src_service(e->msg), e->msg->value});
}

struct OpsLog {
    std::atomic<int> start{0}, deinit{0}, reinit{0}, exit{0};
    std::atomic<int> deinit_rc{0}, reinit_rc{0};
};
OpsLog g_ops;

const svc_ops kOps = {
    [](uint32_t) { ++g_ops.start; },
    [](uint32_t) { ++g_ops.deinit; return g_ops.deinit_rc.load(); },
    [](uint32_t) { ++g_ops.reinit; return g_ops.reinit_rc.load(); },
    [](uint32_t) { ++g_ops.exit; },
};

bool bit(unsigned id) { return (wc_init_done_get() & (1u << id)) != 0; }

class SvcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_main_seen = &seen_;
        g_ops.start = g_ops.deinit = g_ops.reinit = g_ops.exit = 0;
        g_ops.deinit_rc = g_ops.reinit_rc = 0;
        main0_ = std::make_unique<SvcThread>(
            0, SvcThread::Options{.setup = [] { md_listen_table_register(0, MD_EVENT_MESSAGE, 0, main_cb); }});
    }
    void TearDown() override
    {
        main0_.reset();
        md_send_ctrl_msg_to_all_service(CTRL_REINIT);  // no cycle left pending
        __atomic_store_n(&service_data.init_done, 0, __ATOMIC_RELEASE);
    }
    // Waits until the main endpoint has seen `n` messages; the last one.
    Ctrl wait_main(size_t n)
    {
        EXPECT_TRUE(seen_.wait_count(n));
        auto v = seen_.items();
        return v.empty() ? Ctrl{99, 99} : v.back();
    }
    static SvcThread::Options with_ops(uint32_t id)
    {
        return {.setup = [id] { svc_register_ops(id, &kOps); }};
    }

    Recorder<Ctrl> seen_;
    std::unique_ptr<SvcThread> main0_;
};

TEST_F(SvcTest, ReadyServiceSetsItsBitAndEndingClearsIt)
{
    {
        SvcThread svc(1, with_ops(1));
        EXPECT_TRUE(bit(1));
    }
    EXPECT_FALSE(bit(1));
}

TEST_F(SvcTest, DeinitRunsOnceAndReportsOncePerCycle)
{
    SvcThread svc(2, with_ops(2));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    Ctrl c = wait_main(1);
    EXPECT_EQ(c.src, 2u);
    EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
    EXPECT_EQ(g_ops.deinit.load(), 1);
    // A repeat in the same cycle: no second deinit, no second report.
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    svc.run([] {});  // the repeat has been handled, its report (if any) sent
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);  // sentinel
    c = wait_main(2);
    EXPECT_EQ(c.src, 7u);
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(g_ops.deinit.load(), 1);
}

TEST_F(SvcTest, FailedDeinitStillReportsDone)
{
    g_ops.deinit_rc = -1;
    SvcThread svc(4, with_ops(4));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    Ctrl c = wait_main(1);
    EXPECT_EQ(c.src, 4u);
    EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
}

TEST_F(SvcTest, ReinitRunsOnlyAfterDeinitAndSetsTheBit)
{
    {
        SvcThread svc(5, with_ops(5));
        // Not deinitialised: reinit is not called, the bit stays set.
        ASSERT_EQ(md_send_ctrl_msg_to_service(0, 5, CTRL_REINIT), 0);
        svc.run([] {});
        EXPECT_EQ(g_ops.reinit.load(), 0);
        EXPECT_TRUE(bit(5));
    }
    SvcThread svc(5, with_ops(5));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    wait_main(1);
    wc_init_done_clear(5);  // as the main thread does on DONE
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_EQ(g_ops.reinit.load(), 1);
    EXPECT_TRUE(bit(5));
}

TEST_F(SvcTest, FailedReinitLeavesTheBitClear)
{
    g_ops.reinit_rc = -1;
    SvcThread svc(3, with_ops(3));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    wait_main(1);
    wc_init_done_clear(3);
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_EQ(g_ops.reinit.load(), 1);
    EXPECT_FALSE(bit(3));
}

TEST_F(SvcTest, ServiceReadyDuringAPendingCycleWaitsForReinit)
{
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);  // no service runs: only the cycle starts
    SvcThread svc(1);                               // no ops registered
    EXPECT_FALSE(bit(1));
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_TRUE(bit(1));
}

TEST_F(SvcTest, StartAndExitRunTheirHandlers)
{
    SvcThread svc(2, with_ops(2));
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 2, CTRL_START), 0);
    svc.run([] {});
    EXPECT_EQ(g_ops.start.load(), 1);
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 2, CTRL_EXIT), 0);
    svc.join();  // the loop ends on its own
    EXPECT_EQ(g_ops.exit.load(), 1);
}

TEST_F(SvcTest, ServiceWithoutOpsFollowsTheProtocol)
{
    SvcThread svc(4);
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 4, CTRL_START), 0);
    svc.run([] {});
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    Ctrl c = wait_main(1);
    EXPECT_EQ(c.src, 4u);
    EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
    wc_init_done_clear(4);
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_TRUE(bit(4));
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 4, CTRL_EXIT), 0);
    svc.join();
}

TEST_F(SvcTest, CtrlStartSentRightAfterCreationIsDelivered)
{
    wc_created_set(5);  // the creation has happened, the thread has not run yet
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 5, CTRL_START), 0);
    SvcThread svc(5, {.daemon_like = true, .setup = [] { svc_register_ops(5, &kOps); }});
    svc.run([] {});
    EXPECT_EQ(g_ops.start.load(), 1);
}

TEST_F(SvcTest, ThreadEndingDuringAPendingCycleCompletesIt)
{
    SvcThread svc(1, with_ops(1));
    ASSERT_TRUE(bit(1));
    // The service is busy when the broadcast comes and ends before it
    // handles CTRL_DEINIT: the platform reports it done on its behalf.
    std::promise<void> go, busy;
    svc.post([&] {
        busy.set_value();
        go.get_future().wait();
        evloopAbort(1);
    });
    busy.get_future().wait();
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    go.set_value();
    svc.join();
    Ctrl c = wait_main(1);
    EXPECT_EQ(c.src, 1u);
    EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
    EXPECT_EQ(g_ops.deinit.load(), 0);
}

TEST_F(SvcTest, ThreadThatAlreadyReportedDoesNotReportTwice)
{
    {
        SvcThread svc(2, with_ops(2));
        md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
        wait_main(1);
        // Its bit may still be set (the main thread has not cleared it).
    }
    // A sentinel behind anything the ended thread might have sent.
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);
    Ctrl c = wait_main(2);
    EXPECT_EQ(c.src, 7u);
    EXPECT_EQ(seen_.size(), 2u);
    // Its report is counted by the main thread, which clears the bit then:
    // cleared at the thread's end, the cycle could complete on another
    // report while this one is still queued.
    EXPECT_TRUE(bit(2));
}

TEST_F(SvcTest, ServiceOneCycleBehindReportsIntoNoOtherCycle)
{
    SvcThread svc(3, with_ops(3));
    ASSERT_TRUE(bit(3));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    wait_main(1);
    wc_init_done_clear(3);  // as the main thread does on DONE
    // The service is busy while the cycle ends and the next one begins:
    // CTRL_REINIT and the next CTRL_DEINIT wait in its queue.
    std::promise<void> go, busy;
    svc.post([&] {
        busy.set_value();
        go.get_future().wait();
    });
    busy.get_future().wait();
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    go.set_value();
    svc.run([] {});
    // The stale reinit is ignored and the service, not counted in the new
    // cycle, does not report into it; with no bit left, the platform tells
    // the main thread at once (from id 0) that the cycle can complete.
    EXPECT_EQ(g_ops.reinit.load(), 0);
    EXPECT_FALSE(bit(3));
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);  // sentinel
    Ctrl c = wait_main(3);
    EXPECT_EQ(c.src, 7u);
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_.items()[1].src, 0u);
    EXPECT_EQ(seen_.items()[1].code, (uint32_t)CTRL_DEINIT_DONE);
    // The new cycle's CTRL_REINIT brings it back.
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_EQ(g_ops.reinit.load(), 1);
    EXPECT_EQ(g_ops.deinit.load(), 1);
    EXPECT_TRUE(bit(3));
}

// A cycle whose CTRL_DEINIT finds no service bit to wait for (nothing runs,
// or only a bit the daemon preset for a thread that has ended) would never
// see a report: the main thread is told at once, from id 0.
TEST_F(SvcTest, CycleWithNoServiceBitCompletesAtOnce)
{
    struct Case {
        const char *what;
        uint16_t preset;
    } cases[] = {{"bitmap empty", 0}, {"bit 3 preset, no ERP thread", 1u << 3}};
    size_t n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        __atomic_store_n(&service_data.init_done, k.preset, __ATOMIC_RELEASE);
        md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
        Ctrl c = wait_main(++n);
        EXPECT_EQ(c.src, 0u);
        EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
        EXPECT_EQ(wc_init_done_get(), 0u);
        md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    }
}

// Two CTRL_DEINIT broadcasts before the service handles either (two
// operators' reinit at once): the second joins the cycle and the service
// reports once. A second report would clear the bit its CTRL_REINIT sets.
TEST_F(SvcTest, DeinitDuringAPendingCycleJoinsItAndReportsOnce)
{
    SvcThread svc(4, with_ops(4));
    ASSERT_TRUE(bit(4));
    std::promise<void> go, busy;
    svc.post([&] {
        busy.set_value();
        go.get_future().wait();
    });
    busy.get_future().wait();
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    go.set_value();
    svc.run([] {});
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);  // sentinel
    Ctrl c = wait_main(2);
    EXPECT_EQ(c.src, 7u);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_.items()[0].src, 4u);
    EXPECT_EQ(seen_.items()[0].code, (uint32_t)CTRL_DEINIT_DONE);
    EXPECT_EQ(g_ops.deinit.load(), 1);
}

// A CTRL_DEINIT taken after its cycle has ended (the cycle completed before
// the service took it, or the broadcast joined the cycle and was queued
// behind its CTRL_REINIT): it must neither deinitialise the service again
// nor report, since no CTRL_REINIT follows it and the report would clear
// the bit set again.
TEST_F(SvcTest, LateDeinitOfAnEndedCycleIsIgnored)
{
    SvcThread svc(2, with_ops(2));
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    wait_main(1);
    wc_init_done_clear(2);  // as the main thread does on DONE
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    ASSERT_TRUE(bit(2));
    // The late copy, taken by the service after the CTRL_REINIT.
    ASSERT_EQ(md_send_ctrl_msg_to_service(0, 2, CTRL_DEINIT), 0);
    svc.run([] {});
    EXPECT_EQ(g_ops.deinit.load(), 1);
    EXPECT_EQ(g_ops.reinit.load(), 1);
    EXPECT_TRUE(bit(2));
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);  // sentinel
    Ctrl c = wait_main(2);
    EXPECT_EQ(c.src, 7u);
    EXPECT_EQ(seen_.size(), 2u);
}

// A restart during a pending cycle presets bit 3 for the new ERP thread,
// which is never asked to deinitialise: it reports itself as it becomes
// ready, once, and then waits for the cycle's CTRL_REINIT.
TEST_F(SvcTest, PresetBitOfThreadReadyDuringACycleIsReported)
{
    md_send_ctrl_msg_to_all_service(CTRL_DEINIT);
    wait_main(1);  // nothing ran: completes at once
    wc_init_done_set(3);
    SvcThread svc(3, with_ops(3));
    Ctrl c = wait_main(2);
    EXPECT_EQ(c.src, 3u);
    EXPECT_EQ(c.code, (uint32_t)CTRL_DEINIT_DONE);
    wc_init_done_clear(3);  // as the main thread does on DONE
    md_send_ctrl_msg_to_all_service(CTRL_REINIT);
    svc.run([] {});
    EXPECT_TRUE(bit(3));
    ASSERT_EQ(md_send_ctrl_msg_to_service(7, 0, CTRL_START), 0);  // sentinel
    c = wait_main(3);
    EXPECT_EQ(c.src, 7u);
    EXPECT_EQ(seen_.size(), 3u);
}

TEST_F(SvcTest, RegisteringOpsForBadIdsFails)
{
    EXPECT_EQ(svc_register_ops(0, &kOps), -1);
    EXPECT_EQ(svc_register_ops(6, &kOps), -1);
    EXPECT_EQ(svc_register_ops(1u << 31, &kOps), -1);
}

}  // namespace
