// SPDX-License-Identifier: MIT
// Main-thread initialisation, the main event callback and the deinit-done
// count.
#include <stdlib.h>

#include "core/core.h"
#include "core_fixture.h"
#include "platform/md.h"
#include "services/services.h"

namespace {

// Calls the main event callback, the deinit handler and wc_main_init directly on the test's
// thread, with events built by hand, and then reads the fake platform's records to see what they
// did. Payload ownership is checked through the message itself: a cleared pointer means the
// callback took the payload, an unchanged one that it left it alone. The tests share wcs,
// service_data and the shutdown flag, so loops that run several cases reset what the previous
// round changed.
class ControlTest : public CoreTest {};

md_event event(uint32_t kind, uint32_t id, md_message *m)
{
    md_event e = {};
    e.kind = kind;
    e.event_id = id;
    // Only the pointer is kept, so the message must outlive the event. The tests rely on this when
    // they look at m.payload after the callback.
    e.msg = m;
    return e;
}

md_message message(uint32_t src, uint32_t type, uint32_t value, void *payload)
{
    md_message m = {};
    m.md_src = src;
    m.type = type;
    m.value = value;
    m.payload = payload;
    return m;
}

TEST_F(ControlTest, CallbackIgnoresWhatIsNotItsOwn)
{
    wc_main_md_events_cb(nullptr);
    EXPECT_EQ(log_texts(), std::vector<std::string>{"wc_main_md_events_cb : Received NULL Ptr"});

    fake_reset();
    md_event sys12 = event(MD_EVENT_SYSTEM, 12, nullptr);
    md_event kind2 = event(2, 0, nullptr);
    wc_main_md_events_cb(&sys12);
    wc_main_md_events_cb(&kind2);
    // Log lines are recorded as calls too, so an empty list means these events caused neither a
    // call nor a log line.
    EXPECT_TRUE(fake_calls().empty());

    md_event nomsg = event(MD_EVENT_MESSAGE, 0, nullptr);
    wc_main_md_events_cb(&nomsg);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"wc_main_md_events_cb: Received Msg module event ID 0",
                                                      "wc_main_md_events_cb: No data in Msg Module event ID 0"}));
}

TEST_F(ControlTest, PayloadsOfControlMessagesAreFreedAndCleared)
{
    for (uint32_t value : {0u, 1u, 2u, 77u}) {
        fake_reset();
        // Allocated anew in each round, because the callback frees the payload of the round
        // before.
        md_message m = message(2, MD_MSG_CONTROL, value, malloc(16));
        md_event e = event(MD_EVENT_MESSAGE, 0, &m);
        wc_main_md_events_cb(&e);
        EXPECT_EQ(m.payload, nullptr) << value;  // ASan reports a leak otherwise
        EXPECT_TRUE(fake_md_sent().empty());
        EXPECT_TRUE(fake_calls_of("evloopAbort").empty());
    }
}

TEST_F(ControlTest, SourceAboveFiveIsIgnored)
{
    // Source 9 is out of range, so the exit code must not start a shutdown, yet the control
    // payload is still freed.
    md_message ctl = message(9, MD_MSG_CONTROL, CTRL_EXIT, malloc(8));
    md_event e = event(MD_EVENT_MESSAGE, 0, &ctl);
    wc_main_md_events_cb(&e);
    EXPECT_EQ(ctl.payload, nullptr);
    EXPECT_TRUE(fake_md_sent().empty());

    // A driver payload from an id above 5 is neither forwarded nor freed.
    char buf[8];
    // The low byte of 0x109 is 9, which is above 5.
    md_message drv = message(0x109, MD_MSG_DRIVER, 1, buf);
    e = event(MD_EVENT_MESSAGE, 0, &drv);
    wc_main_md_events_cb(&e);
    EXPECT_EQ(drv.payload, buf);
    EXPECT_TRUE(fake_calls_of("wlanif_send_service_nl_to_driver").empty());

    // Only the low 8 bits are range-tested; the whole id is passed on.
    md_message low = message(0x104, MD_MSG_DRIVER, 7, buf);
    e = event(MD_EVENT_MESSAGE, 0, &low);
    wc_main_md_events_cb(&e);
    // 0x104 is 260 and its low byte is 4, so the message passes the range test and the driver call
    // receives 260, not 4.
    EXPECT_EQ(fake_calls_of("wlanif_send_service_nl_to_driver"),
              std::vector<std::string>{"wlanif_send_service_nl_to_driver(260,7,buf)"});
    EXPECT_EQ(low.payload, buf);
}

TEST_F(ControlTest, DriverMessagesGoToTheDriver)
{
    // A stack buffer will do here: neither the callback nor the fake driver call frees a driver
    // payload.
    char buf[8];
    md_message m = message(4, MD_MSG_DRIVER, 11, buf);
    md_event e = event(MD_EVENT_MESSAGE, 0, &m);
    wc_main_md_events_cb(&e);
    EXPECT_EQ(fake_calls_of("wlanif_send_service_nl_to_driver"),
              std::vector<std::string>{"wlanif_send_service_nl_to_driver(4,11,buf)"});
    EXPECT_EQ(m.payload, buf);

    fake_reset();
    md_message empty = message(4, MD_MSG_DRIVER, 11, nullptr);
    e = event(MD_EVENT_MESSAGE, 0, &empty);
    wc_main_md_events_cb(&e);
    EXPECT_TRUE(fake_has_log("wc_main_message_handler: Message buffer is NULL", 0));
    EXPECT_TRUE(fake_calls_of("wlanif_send_service_nl_to_driver").empty());
}

TEST_F(ControlTest, ExitAndTerminateShutDown)
{
    md_message m = message(2, MD_MSG_CONTROL, CTRL_EXIT, nullptr);
    md_event exit_ev = event(MD_EVENT_MESSAGE, 0, &m);
    md_event term = event(MD_EVENT_SYSTEM, MD_SYSTEM_TERMINATE, nullptr);
    // A control message and a system event must lead to the same shutdown.
    for (md_event *e : {&exit_ev, &term}) {
        fake_reset();
        // The first round leaves the shutdown flag set. Cleared here, the second round has to set
        // it again for the thread creation below to be refused.
        services_shutdown_reset();
        wc_main_md_events_cb(e);
        auto calls = fake_calls();
        // Stops the test before calls.back() could be used on an empty list.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(fake_calls_of("md_send_ctrl_msg_to_all_service"),
                  std::vector<std::string>{"md_send_ctrl_msg_to_all_service(3)"});
        // The abort of the main loop comes last, after the services have been told to exit.
        EXPECT_EQ(calls.back(), "evloopAbort(0)");
        // Once shut down, no service thread is created any more.
        EXPECT_EQ(wc_create_service_thread(SVC_ERP, wc_erp_service), -1);
    }
}

// Each row clears the sender's bit in init_done and checks whether the reset follows. With 0x11
// and sender 4, bit 4 goes and 0x01 stays, so nothing more happens. With 0x04 and sender 2 nothing
// stays, the reset runs, and bit 3 is set again (0x08) if erp_enable is 0. The last two rows both
// go from 0x05 to 0x01 and differ only in the pending cycle, which decides the reset.
TEST_F(ControlTest, DeinitDoneCountsDownAndReinitialises)
{
    struct Case {
        const char *what;
        uint16_t before;
        uint32_t from;
        int erp_enable;
        uint16_t after;
        bool reset;
        int pending;  // a cycle is pending (the platform's answer)
    } cases[] = {
        {"bit 0 still set", 0x11, 4, 0, 0x01, false, 0},
        {"last, ERP built in", 0x04, 2, 0, 0x08, true, 1},
        {"last, ERP plug-in", 0x04, 2, 1, 0x00, true, 1},
        {"no cycle pending, bit 0 set", 0x05, 2, 1, 0x01, false, 0},
        // A restart reset the handshake during the cycle and the driver
        // answered: bit 0 does not hold the cycle (the fake reset leaves it).
        {"bit 0 set again during the cycle", 0x05, 2, 1, 0x01, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        // Must follow fake_reset, which drops preset results. The query itself is not recorded and
        // so does not appear in the expected calls.
        fake_result("svc_cycle_pending", c.pending);
        service_data.init_done = c.before;
        wcs.erp_enable = c.erp_enable;
        md_message m = message(c.from, MD_MSG_CONTROL, CTRL_DEINIT_DONE, nullptr);
        md_event e = event(MD_EVENT_MESSAGE, 0, &m);
        wc_main_md_events_cb(&e);
        EXPECT_EQ(wc_init_done_get(), c.after);
        std::vector<std::string> want = {
            "log L3[0] wc_main_md_events_cb: Received Msg module event ID 0",
            "log L1[0] Deinit completed for service " + std::to_string((uint8_t)c.from)};
        if (c.reset) {
            // This line is logged under the sender's id, the two before it under 0.
            want.push_back("log L1[" + std::to_string(c.from) + "] All services deinit completed");
            want.push_back("del_relayfs_frm_poll(0)");
            want.push_back("db_mgr_deinit()");
            want.push_back("wlanif_reset_handshake()");
            // The broadcast of code 1 comes last, after the relay, database and handshake have
            // been reset.
            want.push_back("md_send_ctrl_msg_to_all_service(1)");
        }
        EXPECT_EQ(fake_calls(), want);
    }

    // Called directly with a bit position of 16 or more: nothing cleared,
    // no undefined shift.
    fake_reset();
    service_data.init_done = 0x04;
    wc_main_service_deinit_handle(20);
    EXPECT_EQ(wc_init_done_get(), 0x04);
    EXPECT_EQ(fake_calls(), std::vector<std::string>{"log L1[0] Deinit completed for service 20"});
}

TEST_F(ControlTest, MainInitStopsAtTheFirstFailure)
{
    struct Case {
        const char *fail;
        const char *line;
        const char *last_call;
    } cases[] = {
        {"wlanif_init", "wc_main_init : N : wlanif init failed", "wlanif_init()"},
        {"db_mgr_init", "wc_main_init : N : db mgr init failed", "db_mgr_init()"},
    };
    for (const auto &c : cases) {
        fake_reset();
        // Makes one stage fail while the stages before it still return 0.
        fake_result(c.fail, -1);
        EXPECT_EQ(wc_main_init(0), -1);
        auto calls = normalized(fake_calls());
        ASSERT_GE(calls.size(), 2u);
        // The failing call is directly followed by its error line, so no further stage ran in
        // between.
        EXPECT_EQ(calls[calls.size() - 2], c.last_call);
        EXPECT_EQ(calls.back(), std::string("log L0[0] ") + c.line);
        EXPECT_TRUE(fake_calls_of("cshInit").empty());
    }

    // A plug-in that is missing fails the plug-in loading.
    fake_reset();
    // TearDown fills the folder again, so the next test finds the file.
    plugdir_remove("libpmlo.so");
    wcs.pmlo_enable = 1;
    // The admctrl file is still in place, so a null dl_admctrl below shows that loading stopped at
    // the first failure.
    wcs.admctrl_enable = 1;
    EXPECT_EQ(wc_main_init(0), -1);
    auto logs = normalized(log_texts());
    ASSERT_EQ(logs.size(), 3u);
    // rfind with position 0 is a prefix test; the rest of the line is the loader's own text.
    EXPECT_EQ(logs[1].rfind("Failed to load PMLO dynamic lib : ", 0), 0u) << logs[1];
    EXPECT_NE(logs[1].find("libpmlo.so"), std::string::npos);  // the loader's error text
    EXPECT_EQ(logs[2], "wc_main_init : N : security init init failed");
    EXPECT_EQ(dl_pmlo, nullptr);
    EXPECT_EQ(dl_admctrl, nullptr);  // not attempted after the failure
    EXPECT_TRUE(fake_calls_of("md_init").empty());
}

} // namespace
