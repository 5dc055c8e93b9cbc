// SPDX-License-Identifier: MIT
// The "services" menu: its records and the operator texts of its handlers.
#include <string.h>

#include "console/menu.h"
#include "core/core.h"
#include "core_fixture.h"
#include "services/services.h"


namespace {

// Drives the handlers of the "services" menu directly, with a null context, and compares what the
// fakes recorded: the printed text, the command status, the control messages and the logged calls.
// The fixture adds nothing to CoreTest. Tests that need a live service call wc_create_services()
// and wait for the thread id in slot 3, the one service they expect to run. Where a test runs
// several commands, fake_reset() separates their records.
class MenuTest : public CoreTest {};

// Copies a null-terminated help array into strings so that comparisons go by text, not by pointer.
// A null array gives an empty vector.
std::vector<std::string> help(const char *const *h)
{
    std::vector<std::string> out;
    for (; h && *h; h++)
        out.push_back(*h);
    return out;
}

TEST_F(MenuTest, MenuRecordsAreAsTheOperatorExpects)
{
    ASSERT_EQ(wc_service_menu_init(), 0);
    const menu_entry *m = fake_menu();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "services");
    EXPECT_EQ(m->handler, cmdMenu);
    EXPECT_EQ(help(m->help), std::vector<std::string>{"services -- Running survice details"});

    // Order counts: the table is walked in step with the submenu. The first three rows take their
    // help from the shell's own arrays, so the menu must offer that same text.
    struct Want {
        const char *name;
        cmd_handler handler;
        std::vector<std::string> help;
    } want[] = {
        {"h", cmdHelpShort, help(cmdHelpShortHelp)},
        {"help", cmdHelpLong, help(cmdHelpLongHelp)},
        {"q", cmdQuit, help(cmdQuitHelp)},
        {"status", wc_service_status_handler, {"status -- print service status"}},
        {"reinit", wc_service_reinit_handler,
         {"reinit -- reinit all services", "Usage:", "\tall: reinit all services"}},
        {"restart", wc_service_restart_handler,
         {"restart -- restart all services", "Usage:", "\tall: restart all the services"}},
        {"start", wc_service_start_handler,
         {"start <svc> -- load and start <svc> service", "Usage:", "\tpmlo: load and start P-MLO service",
          "\tdetsched: load and start Deterministic Scheduler service",
          "\tadmctrl: load and start Admission control service", "\tenergy: load and start Energy service"}},
        {"stop", wc_service_stop_handler,
         {"stop <svc> -- stop and unload <svc> service", "Usage:", "\tpmlo: stop and unload P-MLO service",
          "\tdetsched: stop and unload Deterministic Scheduler service",
          "\tadmctrl: stop and unload Admission control service", "\tenergy: stop and unload Energy service"}},
        {"show", wc_service_show_handler,
         {"show -- services in detail: enabled, thread, uptime, creations, last failure"}},
        {"reload", wc_service_reload_handler,
         {"reload -- re-read the configuration file and apply its enable keys",
          "\tall services are restarted when an enable key changed;",
          "\ta changed NetlinkInterface takes a restart of the daemon"}},
    };
    const menu_entry *e = m->sub;
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        // Stops the test when the menu has fewer entries than the table, before e can step past
        // the terminator.
        ASSERT_NE(e->name, nullptr);
        EXPECT_STREQ(e->name, w.name);
        EXPECT_EQ(e->handler, w.handler);
        EXPECT_EQ(e->sub, nullptr);
        EXPECT_EQ(help(e->help), w.help);
        e++;
    }
    // After the ten expected entries e must stand on the all-null terminator; an added entry fails
    // here until the table lists it.
    EXPECT_EQ(e->name, nullptr);
    EXPECT_EQ(e->handler, nullptr);
    EXPECT_EQ(e->sub, nullptr);
    EXPECT_EQ(e->help, nullptr);
}

TEST_F(MenuTest, ServiceNamesMatchByPrefixOfTheModuleName)
{
    // The text must begin with the whole module name, in the same case: "PMLOX" and "PMLO extra"
    // give 1, while "PML" and "pmlo" find nothing.
    struct Case {
        const char *text;
        int found;
        uint8_t id;
    } cases[] = {{"PMLO", 1, 1}, {"PMLOX", 1, 1}, {"PMLO extra", 1, 1}, {"pmlo", 0, 0},
                 {"PML", 0, 0}, {"ERP_SERVICE", 1, 3}, {"ENERGYSVC", 1, 5}, {"WC", 0, 0},
                 {"DETSCHED", 1, 2}, {"ADMCTRL", 1, 4}, {"", 0, 0}};
    for (const auto &c : cases) {
        // 99 is no service's id, so it shows that a failed lookup leaves the caller's variable
        // untouched.
        uint8_t id = 99;
        EXPECT_EQ(wc_service_get_id_from_name(c.text, &id), c.found) << c.text;
        EXPECT_EQ(id, c.found ? c.id : 99) << c.text;
    }
}

TEST_F(MenuTest, StatusWithOnlyErpRunning)
{
    service_data.tid[0] = 4242;
    wc_create_services();
    // The thread id may appear only after creation returns, and the expected row below needs it.
    ASSERT_TRUE(wait_for([] { return wc_tid_get(3) != 0; }));
    pid_t erp = wc_tid_get(3);
    wc_service_status_handler(nullptr, "");
    char row[128];
    // The name has 11 characters in a 10-wide column, so the ID 3 follows it without a space. Rows
    // of services that are not created show ID 0 instead of their own number.
    snprintf(row, sizeof row, "ERP_SERVICE3         %-10u%-10s%-10s%-10s\n", (unsigned)erp, "y", "y", "n");
    std::string want = std::string("WC ThreadID: 4242       Init handshake comp: n         \n") +
                       "NAME      ID        ThreadID  Created   INIT_COMP JOINABLE  \n"
                       "PMLO      0         0         n         n         n         \n"
                       "DETSCHED  0         0         n         n         n         \n" +
                       row +
                       "ADMCTRL   0         0         n         n         n         \n"
                       "ENERGYSVC 0         0         n         n         n         \n";
    EXPECT_EQ(fake_cmd_output(), want);
}

TEST_F(MenuTest, ReinitTakesAllOrRefusesASingleService)
{
    // "all" matches as a prefix and with blanks around it. A known service name is refused with a
    // message and CMD_STATUS_FAILED; an unknown or empty one prints nothing and gives
    // CMD_STATUS_USAGE.
    struct Case {
        const char *args;
        const char *out;
        bool cycle;
        int status;
    } cases[] = {
        {"all", "Prepare re-init all services \n", true, 0},
        {"allx", "Prepare re-init all services \n", true, 0},
        {"  all  ", "Prepare re-init all services \n", true, 0},
        {"PMLO", "Unable to reinit single service: 1, please use all \n", false, CMD_STATUS_FAILED},
        {"pmlo", "", false, CMD_STATUS_USAGE},
        {"", "", false, CMD_STATUS_USAGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        fake_reset();
        service_data.init_done = 0x3f;
        wc_service_reinit_handler(nullptr, c.args);
        EXPECT_EQ(fake_cmd_output(), c.out);
        EXPECT_EQ(fake_cmd_status(), c.status);
        // An accepted reinit clears bit 0 alone, 0x3f to 0x3e, and sends one message; a refused
        // one changes and sends nothing.
        EXPECT_EQ(wc_init_done_get(), c.cycle ? 0x3e : 0x3f);
        EXPECT_EQ(fake_md_sent(), c.cycle ? std::vector<std::string>{"0>all:2"} : std::vector<std::string>{});
    }
}

TEST_F(MenuTest, RestartAllJoinsResetsAndCreatesAgain)
{
    wc_create_services();
    ASSERT_TRUE(wait_for([] { return wc_tid_get(3) != 0; }));
    pid_t before = wc_tid_get(3);
    // Drops the calls recorded during the first creation, so the list below holds the restart
    // alone.
    fake_reset();
    wc_service_restart_handler(nullptr, "all");
    EXPECT_EQ(fake_cmd_output(), "Prepare restart all services \n");
    // Service threads may record calls at the same time; only those of this thread have a fixed
    // order. That order is the point: message, join, teardown, and only then creation.
    std::vector<std::string> main_calls;
    for (const auto &c : fake_calls_on(gettid()))
        main_calls.push_back(c);
    EXPECT_EQ(main_calls, (std::vector<std::string>{
                              "md_send_ctrl_msg_to_all_service(3)",
                              "log L1[0] wc_join_service: Joining service 3",
                              "log L1[0] wc_join_service: Joined service 3",
                              "del_relayfs_frm_poll(0)", "db_mgr_deinit()", "wlanif_reset_handshake()",
                              "log L1[0] ERP service created!"}));
    // 0x08 is 1 << 3: service 3 alone is created again.
    EXPECT_EQ(wc_created_get(), 0x08);
    ASSERT_TRUE(wait_for([&] { return wc_tid_get(3) != before; }));

    fake_reset();
    wc_service_restart_handler(nullptr, "ERP_SERVICE");
    EXPECT_EQ(fake_cmd_output(), "Unable to stop single service: 3, please all \n");
    EXPECT_TRUE(fake_md_sent().empty());
    // There is no reset before this call, so the unchanged output shows that an empty argument
    // prints nothing.
    wc_service_restart_handler(nullptr, "");
    EXPECT_EQ(fake_cmd_output(), "Unable to stop single service: 3, please all \n");
}

TEST_F(MenuTest, StartAndStopCommandsOnlyLog)
{
    wc_service_start_handler(nullptr, "pmlo");
    wc_service_stop_handler(nullptr, "energy");
    EXPECT_EQ(fake_cmd_output(), "");
    // The whole call record is compared, so a handler that did more than log through the fakes
    // would fail here.
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{
                                "log L0[0] wc_service_start_handler: Dynamic start/stop not supported currently!",
                                "log L0[0] wc_service_stop_handler: Dynamic start/stop not supported currently!"}));
}

} // namespace
