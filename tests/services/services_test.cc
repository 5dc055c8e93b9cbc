// SPDX-License-Identifier: MIT
// Service threads, their creation and join, plug-in loading, on-demand
// start and stop, and the thread-to-service lookup of signals.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/core.h"
#include "core_fixture.h"
#include "services/services.h"

namespace {

// Takes everything from CoreTest; the separate name only groups these tests.
class ServicesTest : public CoreTest {};

// Waits until the service's thread has recorded a turn of its event loop. The thread runs beside
// the test, so a single look at the record could come too early; a true result means that all its
// set-up steps are behind it.
bool in_loop(uint32_t id)
{
    return wait_for([&] {
        for (const auto &c : fake_calls_of("evloopOnce"))
            if (c == "evloopOnce(" + std::to_string(id) + ")")
                return true;
        return false;
    });
}

// Asks the kernel's list of mapped files whether the plug-in is in memory. This shows a real load
// or unload, which the handle globals cannot, since they keep their value after a close.
bool mapped(const std::string &file)
{
    std::ifstream f("/proc/self/maps");
    std::string line;
    while (std::getline(f, line))
        if (line.find(std::string(WCT_PLUGDIR) + file) != std::string::npos)
            return true;
    return false;
}

TEST_F(ServicesTest, AllEnabledAreCreatedInOrderAndSetUpInTheirSteps)
{
    // A value of 1 in every flag makes sec_init load all five plug-ins. The loading order differs
    // from the order in which the threads are created below.
    wcs.pmlo_enable = wcs.admctrl_enable = wcs.detsched_enable = wcs.energy_enable = 1;
    wcs.erp_enable = 1;
    ASSERT_EQ(sec_init(), 0);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{
                               "wc_load_pmlo_lib : pmlo_lib loaded dynamically",
                               "wc_load_detsched_lib : detsched_lib loaded dynamically",
                               "wc_load_admctrl_lib : admctrl_lib loaded dynamically",
                               "wc_load_energysvc_lib : energy_lib loaded dynamically",
                               "wc_load_erpservice_lib : erpservice_lib loaded dynamically"}));
    fake_reset();
    wc_create_services();
    // The bit number is the service id: 0x3e is bits 1 to 5. Bit 0 has no service thread.
    EXPECT_EQ(wc_created_get(), 0x3e);
    // The ERP plug-in is enabled: bit 3 is left to the libraries.
    EXPECT_EQ(wc_init_done_get(), 0);
    std::vector<std::string> created;
    // The new threads log at the same time, so only the creator's own lines are picked out. Their
    // order gives ids 1, 4, 2, 5, 3.
    for (const auto &l : fake_logs())
        if (l.text.find("created!") != std::string::npos)
            created.push_back(l.text);
    EXPECT_EQ(created, (std::vector<std::string>{"PMLO service created!", "Admctrl service created!",
                                                 "Detsched service created!", "Energy service created!",
                                                 "ERP service created!"}));
    // The step lists are complete only once each thread has reached its loop; reading them sooner
    // could catch half a set-up.
    for (uint32_t id = 1; id <= 5; id++)
        ASSERT_TRUE(in_loop(id)) << id;

    // Collects what one service's thread called, in order. The loop's polling calls are dropped
    // because their number depends on timing.
    auto steps = [](uint32_t id) {
        std::vector<std::string> out;
        for (const auto &c : normalized(fake_calls_on(wc_tid_get(id))))
            if (c.rfind("evloopIsAbort", 0) != 0 && c.rfind("evloopOnce", 0) != 0)
                out.push_back(c);
        return out;
    };
    // P-MLO is the one service with a mesh step, between the database and the hooking of its
    // endpoint.
    EXPECT_EQ(steps(1), (std::vector<std::string>{
                            "dbgInit1(1,\"PMLO\",\"WCR_DBG_LEVELS\")", "md_init(1)",
                            "wlanif_service_init(1)", "db_mgr_service_init(1)", "mesh_iface_init()",
                            "md_do_listen_init_cb(1)", "log L2[1] wc_pmlo_service : pmlo service init done",
                            "log L1[1] Entering evloopRun", "evloopRunPrepare(1)",
                            "log L2[1] wc_run : N : starting"}));
    EXPECT_EQ(steps(2), (std::vector<std::string>{
                            "dbgInit1(2,\"DETSCHED\",\"WCR_DBG_LEVELS\")", "md_init(2)",
                            "wlanif_service_init(2)", "db_mgr_service_init(2)",
                            "md_do_listen_init_cb(2)",
                            "log L2[2] wc_detsched_service : detsched service init done",
                            "log L1[2] Entering evloopRun", "evloopRunPrepare(2)",
                            "log L2[2] wc_run : N : starting"}));
    // ERP has no database step and logs no "init done" line of its own.
    EXPECT_EQ(steps(3), (std::vector<std::string>{
                            "dbgInit1(3,\"ERP_SERVICE\",\"WCR_DBG_LEVELS\")", "md_init(3)",
                            "wlanif_service_init(3)", "md_do_listen_init_cb(3)",
                            "log L1[3] Entering evloopRun", "evloopRunPrepare(3)",
                            "log L2[3] wc_run : N : starting"}));
    EXPECT_EQ(steps(4), (std::vector<std::string>{
                            "dbgInit1(4,\"ADMCTRL\",\"WCR_DBG_LEVELS\")", "md_init(4)",
                            "wlanif_service_init(4)", "db_mgr_service_init(4)",
                            "md_do_listen_init_cb(4)",
                            "log L2[4] wc_admctrl_service : admctrl service init done",
                            "log L1[4] Entering evloopRun", "evloopRunPrepare(4)",
                            "log L2[4] wc_run : N : starting"}));
    // The energy service logs its line before hooking its endpoint.
    EXPECT_EQ(steps(5), (std::vector<std::string>{
                            "dbgInit1(5,\"ENERGYSVC\",\"WCR_DBG_LEVELS\")", "md_init(5)",
                            "wlanif_service_init(5)",
                            "log L2[5] wc_energy_service : energy service init done",
                            "md_do_listen_init_cb(5)", "log L1[5] Entering evloopRun",
                            "evloopRunPrepare(5)", "log L2[5] wc_run : N : starting"}));

    // The exit message has to go out before the joins, or the first join would wait on a loop that
    // nobody ends.
    md_send_ctrl_msg_to_all_service(CTRL_EXIT);
    for (uint32_t id = 1; id <= 5; id++)
        wc_join_service(id);
    EXPECT_EQ(wc_created_get(), 0);
    for (uint32_t id = 1; id <= 5; id++) {
        EXPECT_EQ(service_data.exited[id], 0);   // cleared by the join
        EXPECT_EQ(service_data.arg_id[id], id);  // kept after it
        EXPECT_NE(service_data.tid[id], 0);
    }
}

TEST_F(ServicesTest, ErpWithoutItsPluginRunsTheBuiltInBody)
{
    // Neither 0 nor 2 selects the plug-in, so no library is loaded and the thread calls
    // erp_main_init itself.
    for (int erp_enable : {0, 2}) {
        fake_reset();
        // Cleared in each round so that the bit 3 seen below comes from this creation.
        service_data.init_done = 0;
        wcs.erp_enable = erp_enable;
        wc_create_services();
        EXPECT_EQ(wc_created_get(), 0x08);
        // With the built-in body, creation marks ERP as initialised at once; 0x08 is bit 3, the
        // same bit as in the created mask.
        EXPECT_EQ(wc_init_done_get(), 0x08);
        ASSERT_TRUE(in_loop(3));
        EXPECT_EQ(fake_calls_of("erp_main_init").size(), 1u);
        EXPECT_TRUE(fake_has_log("ERP service created!", 1));
        md_send_ctrl_msg_to_all_service(CTRL_EXIT);
        wc_join_service(3);
    }
    // A restart during a deinitialise cycle leaves bit 3 to the cycle.
    fake_reset();
    // The creation code is told that a cycle is pending; everything else matches the rounds above.
    fake_result("svc_cycle_pending", 1);
    service_data.init_done = 0;
    wcs.erp_enable = 0;
    wc_create_services();
    EXPECT_EQ(wc_created_get(), 0x08);
    EXPECT_EQ(wc_init_done_get(), 0);
    ASSERT_TRUE(in_loop(3));
    md_send_ctrl_msg_to_all_service(CTRL_EXIT);
    wc_join_service(3);
}

TEST_F(ServicesTest, FailedSetUpStepEndsTheThreadWithItsLine)
{
    struct Case {
        const char *what;
        // Service id, which selects the thread function and the bit expected in the created mask.
        uint32_t id;
        const char *fail;        // fake result set to -1
        // Value the plug-in's entry is told to return through WCT_ENTRY_RESULT, or null to leave
        // it alone. The cases use 1 and 3, so a positive result counts as a failure too.
        const char *entry_result;
        const char *admctrl_file; // replaces libadmctrl.so
        const char *line;
        // Shows where the failure falls: ERP hooks its endpoint before its library call, so that
        // case has 1; the others fail ahead of the hook.
        size_t hooks;  // md_do_listen_init_cb calls before the failure
    } cases[] = {
        {"wlanif on ERP", 3, "wlanif_service_init", nullptr, nullptr,
         "wc_erp_service : N : wlanif init failed", 0},
        {"database on P-MLO", 1, "db_mgr_service_init", nullptr, nullptr,
         "wc_pmlo_service : N : db mgr init failed", 0},
        {"mesh on P-MLO", 1, "mesh_iface_init", nullptr, nullptr,
         "wc_pmlo_service : N : mesh iface init failed", 0},
        {"detsched entry fails", 2, nullptr, "1", nullptr,
         "wc_detsched_service : N : detsched service init failed", 0},
        {"ERP library fails", 3, "erp_main_init", nullptr, nullptr,
         "wc_erp_service : N : erp lib init failed", 1},
        {"entry symbol missing", 4, nullptr, nullptr, WCT_NOENTRY,
         "wc_admctrl_service : N : admctrl service init failed", 0},
        {"energy entry fails", 5, nullptr, "3", nullptr,
         "wc_energy_service : N : energy service init failed", 0},
    };
    // Indexed by service id, hence the null in slot 0. The order is not that of creation.
    void *(*fns[6])(void *) = {nullptr, wc_pmlo_service, wc_detsched_service, wc_erp_service,
                               wc_admctrl_service, wc_energy_service};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        if (c.fail)
            fake_result(c.fail, -1);
        if (c.entry_result)
            setenv("WCT_ENTRY_RESULT", c.entry_result, 1);
        if (c.admctrl_file)
            plugdir_put("libadmctrl.so", c.admctrl_file);
        wcs.pmlo_enable = wcs.detsched_enable = wcs.admctrl_enable = wcs.energy_enable = 1;
        wcs.erp_enable = 0;
        // The ERP cases run the built-in body, so they need no plug-in loaded.
        if (c.id != 3) {
            ASSERT_EQ(sec_init(), 0);
        }
        // Creates just this one thread, so the last log line can only come from it.
        ASSERT_EQ(wc_create_service_thread(c.id, fns[c.id]), 0);
        // The thread sets its exited flag at the end, so the log is read only after its last line
        // is in.
        ASSERT_TRUE(wait_for([&] { return wc_exited_get(c.id) != 0; }));
        auto logs = normalized(log_texts());
        EXPECT_EQ(logs.back(), c.line);
        EXPECT_EQ(fake_calls_of("md_do_listen_init_cb").size(), c.hooks);
        // A failed set-up must leave the thread function without entering the event loop.
        EXPECT_TRUE(fake_calls_of("evloopRunPrepare").empty());
        // The bit means that a thread is there to be joined, not that it still runs: for id 4 it
        // stays 0x10 after the thread has ended, until the join clears it.
        EXPECT_EQ(wc_created_get(), 1u << c.id);  // joinable until joined
        wc_join_service(c.id);
        EXPECT_EQ(wc_created_get(), 0);
        // The environment is shared by the whole process, so a leftover value would make the next
        // case's entry fail.
        unsetenv("WCT_ENTRY_RESULT");
        // Closes what sec_init opened, so that the next case loads the file then in the directory
        // instead of keeping the old handle.
        for (uint32_t id = 1; id <= 5; id++)
            wc_plugin_close(id);
        // One case swaps libadmctrl.so for a library without the entry symbol; the directory is
        // put right for the cases and tests after it.
        plugdir_fill();
        plugdir_put("libadmctrl.so");
    }
}

TEST_F(ServicesTest, LoaderWithoutAPathLogsItsLineAndLoadsNothing)
{
    const struct {
        void *(*load)(const char *);
        const char *line;
    } rows[] = {
        {wc_load_pmlo_lib, "wc_load_pmlo_lib : Path received NULL"},
        {wc_load_detsched_lib, "wc_load_detsched_lib : Path received NULL"},
        {wc_load_admctrl_lib, "wc_load_admctrl_lib : Path received NULL"},
        {wc_load_energysvc_lib, "wc_load_energysvc_lib : Path received NULL"},
        {wc_load_erpservice_lib, "wc_load_erpservice_lib : Path received NULL for ERP service lib"},
    };
    for (const auto &r : rows) {
        fake_reset();
        EXPECT_EQ(r.load(nullptr), nullptr) << r.line;
        EXPECT_EQ(log_texts(0), std::vector<std::string>{r.line});
    }
    // A refused load must not mark the service's plug-in as loaded.
    for (uint32_t id = 1; id < WC_MAX_SERVICES; id++)
        EXPECT_FALSE(wc_plugin_loaded(id)) << id;
}

TEST_F(ServicesTest, NoThreadIsCreatedOnceTheShutdownBegan)
{
    wcs.pmlo_enable = 1;
    // With the plug-in already loaded, the refusal below can only come from the shutdown, not from
    // a missing library.
    ASSERT_EQ(sec_init(), 0);
    wc_services_shutdown_begin();
    fake_reset();
    EXPECT_EQ(wc_create_service_thread(SVC_PMLO, wc_pmlo_service), -1);
    EXPECT_EQ(wc_created_get(), 0);
    EXPECT_EQ(log_texts(0), std::vector<std::string>{
                                "wc_create_service_thread: shutting down, service 1 not created"});
    fake_reset();
    // The on-demand path meets the same barrier: it reports -1 and no thread is left behind.
    EXPECT_EQ(service_start(SVC_DETSCHED), -1);
    EXPECT_EQ(wc_created_get(), 0);
}

TEST_F(ServicesTest, JoinReturnsAtOnceWithoutAThread)
{
    // Id 2 is valid but has no thread; 6 and 200 lie outside the service ids. None of them may log
    // or wait.
    for (uint32_t id : {2u, 6u, 200u})
        wc_join_service(id);
    EXPECT_TRUE(fake_calls().empty());

    // A thread never joins itself.
    service_data.thread[1] = pthread_self();
    // Makes the test's own thread pass for service 1. Without the check, the join would wait for
    // the very thread that called it.
    wc_created_set(1);
    wc_join_service(1);
    EXPECT_EQ(normalized(log_texts()),
              std::vector<std::string>{"wc_join_service: service 1 cannot join its own thread"});
    // No service thread stands behind the bit, so it is cleared by hand before anything tries to
    // join it.
    wc_created_clear(1);
}

TEST_F(ServicesTest, OnDemandStartAndStop)
{
    // Lines of id 0 only: the started services' threads log beside them.
    // Invalid ids touch nothing and send nothing.
    for (uint32_t id : {0u, 3u, 6u, 7u}) {
        fake_reset();
        // Ids 1, 2, 4 and 5 can be started on demand. ERP is a real service with id 3, yet it is
        // refused here like the ids out of range.
        EXPECT_EQ(service_start(id), -1);
        EXPECT_EQ(service_stop(id), -1);
        EXPECT_EQ(log_texts(0), (std::vector<std::string>{
                                   "service_start: Invalid service ID: " + std::to_string(id),
                                   "service_stop: Invalid service ID: " + std::to_string(id)}));
        EXPECT_TRUE(fake_md_sent().empty());
    }
    // Joining the four flags with OR gives 0 only if no refused call has set one.
    EXPECT_EQ(wcs.pmlo_enable | wcs.detsched_enable | wcs.admctrl_enable | wcs.energy_enable, 0);

    // Start with the plug-in present.
    fake_reset();
    ASSERT_EQ(service_start(1), 0);
    EXPECT_EQ(log_texts(0), (std::vector<std::string>{"wc_load_pmlo_lib : pmlo_lib loaded dynamically",
                                                      "PMLO service created!"}));
    // The record reads sender, receiver, message: after creating the thread, service 0 sends
    // message 0 to service 1.
    EXPECT_EQ(fake_md_sent(), std::vector<std::string>{"0>1:0"});
    EXPECT_EQ(wcs.pmlo_enable, 1);
    EXPECT_TRUE(mapped("libpmlo.so"));
    ASSERT_TRUE(in_loop(1));

    // Already enabled: the line for ids 1 and 2, none for 4 and 5.
    ASSERT_EQ(service_start(2), 0);
    ASSERT_EQ(service_start(4), 0);
    ASSERT_TRUE(in_loop(2));
    ASSERT_TRUE(in_loop(4));
    fake_reset();
    // Both second starts return -1, but only the one for id 2 logs, so the return value is the
    // sign to rely on.
    EXPECT_EQ(service_start(2), -1);
    EXPECT_EQ(service_start(4), -1);
    EXPECT_EQ(log_texts(0), std::vector<std::string>{"service_start: Det Sched service already enabled"});

    // Stop while running: told, joined, unloaded.
    void *first = dl_pmlo;
    fake_reset();
    ASSERT_EQ(service_stop(1), 0);
    // The message goes out first and the join follows; the reverse order would wait on a loop that
    // was not told to end.
    EXPECT_EQ(fake_md_sent(), std::vector<std::string>{"0>1:3"});
    EXPECT_EQ(log_texts(0), (std::vector<std::string>{"wc_join_service: Joining service 1",
                                                      "wc_join_service: Joined service 1",
                                                      "PMLO service destroyed!"}));
    EXPECT_EQ(wcs.pmlo_enable, 0);
    EXPECT_EQ(dl_pmlo, first);  // handle global keeps its value
    // The unload comes after the join, because the thread runs code inside the plug-in until it
    // ends.
    EXPECT_FALSE(mapped("libpmlo.so"));

    // Start again reloads the plug-in.
    ASSERT_EQ(service_start(1), 0);
    EXPECT_TRUE(mapped("libpmlo.so"));
    ASSERT_TRUE(in_loop(1));
    ASSERT_EQ(service_stop(1), 0);
    ASSERT_EQ(service_stop(2), 0);
    ASSERT_EQ(service_stop(4), 0);

    // Missing file: the loader's line; the service stays enabled until a
    // stop, and a second start is refused without a line.
    plugdir_remove("libenergysvc.so");
    fake_reset();
    // The enable flag is set before the load is tried and is not taken back when the load fails,
    // so the next start takes the service for enabled.
    EXPECT_EQ(service_start(5), -1);
    ASSERT_EQ(log_texts(0).size(), 1u);
    // rfind with position 0 tests for a prefix; the text after the colon is left open.
    EXPECT_EQ(log_texts(0)[0].rfind("Failed to load ENERGYSVC dynamic lib : ", 0), 0u);
    EXPECT_EQ(dl_energysvc, nullptr);
    EXPECT_EQ(wcs.energy_enable, 1);
    fake_reset();
    EXPECT_EQ(service_start(5), -1);
    EXPECT_TRUE(log_texts(0).empty());
    // Stop of a service that does not run: no join, no destroyed line for 5.
    EXPECT_EQ(service_stop(5), 0);
    EXPECT_EQ(fake_md_sent(), std::vector<std::string>{"0>5:3"});
    EXPECT_TRUE(log_texts(0).empty());
    EXPECT_EQ(wcs.energy_enable, 0);
    plugdir_put("libenergysvc.so");
    fake_reset();
    // Succeeds now for two reasons: the file is back, and the stop above cleared the enable flag.
    EXPECT_EQ(service_start(5), 0);
    ASSERT_TRUE(in_loop(5));
    EXPECT_EQ(service_stop(5), 0);

    // Stop of a service never started: still told, still "destroyed".
    fake_reset();
    // A stop does not check whether the service was enabled. The "destroyed" line appears for id 2
    // here, while id 5 had none.
    EXPECT_EQ(service_stop(2), 0);
    EXPECT_EQ(fake_md_sent(), std::vector<std::string>{"0>2:3"});
    EXPECT_EQ(log_texts(0), std::vector<std::string>{"Detsched service destroyed!"});
}

TEST_F(ServicesTest, RepeatedStartStopLeavesNothingBehind)
{
    // Counts the process's open descriptors. The directory iterator holds one itself, which is in
    // both counts and so cancels out.
    auto fds = [] {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            (void)e, n++;
        return n;
    };
    int before = fds();
    for (int i = 0; i < 200; i++) {
        fake_reset();
        ASSERT_EQ(service_start(4), 0) << i;
        // Waiting for the loop makes each stop end a running thread, so every round covers the
        // full path of load, create, join and unload.
        ASSERT_TRUE(in_loop(4)) << i;
        ASSERT_EQ(service_stop(4), 0) << i;
    }
    EXPECT_EQ(fds(), before);
    EXPECT_FALSE(mapped("libadmctrl.so"));
    EXPECT_EQ(wc_created_get(), 0);
}

// sec_deinit closes only plug-ins whose service has no thread; the others
// stay open (their code runs) until the stop that joins the thread.
TEST_F(ServicesTest, SecDeinitLeavesPluginsOfRunningServicesOpen)
{
    // Sets up the contrast: service 4 gets its plug-in from sec_init but no thread, while service
    // 1 is started on demand and has both.
    wcs.admctrl_enable = 1;  // enabled and loaded, no thread
    ASSERT_EQ(sec_init(), 0);
    ASSERT_EQ(service_start(1), 0);
    ASSERT_TRUE(in_loop(1));
    fake_reset();
    // Returns 0 although one plug-in stays open, so success does not mean that all of them are
    // closed.
    EXPECT_EQ(sec_deinit(), 0);
    EXPECT_EQ(log_texts(0),
              std::vector<std::string>{"sec_deinit: service 1 runs, its plug-in stays open"});
    // Unmapping this file now would take away the code that service 1's thread is executing.
    EXPECT_TRUE(mapped("libpmlo.so"));
    EXPECT_TRUE(wc_plugin_loaded(1));
    EXPECT_FALSE(mapped("libadmctrl.so"));
    EXPECT_FALSE(wc_plugin_loaded(4));
    // The stop closes it once the thread is joined; nothing is closed twice.
    EXPECT_EQ(service_stop(1), 0);
    EXPECT_FALSE(mapped("libpmlo.so"));
    EXPECT_FALSE(wc_plugin_loaded(1));
    fake_reset();
    // Nothing is open any more, so a repeated call closes nothing and logs nothing.
    EXPECT_EQ(sec_deinit(), 0);
    EXPECT_TRUE(log_texts(0).empty());
}

// A pipe whose read end a stand-in entry waits on (WCT_WAIT_FD_<id>).
struct Gate {
    // fd[0] is the end the entry reads, fd[1] the end the test writes. Both live in one process,
    // so the plain number is enough to share the descriptor.
    int fd[2] = {-1, -1};
    // Must be constructed before the service starts, because the entry learns the descriptor from
    // the environment.
    Gate(uint32_t id)
    {
        EXPECT_EQ(pipe(fd), 0);
        setenv(("WCT_WAIT_FD_" + std::to_string(id)).c_str(), std::to_string(fd[0]).c_str(), 1);
    }
    // Closes both ends but leaves the variable set; each test has to unset it, or a later entry
    // would wait on a closed or reused descriptor.
    ~Gate()
    {
        close(fd[0]);
        close(fd[1]);
    }
    // One byte is enough to release the waiting entry.
    void open() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

// Polls for the line, because it is written by a thread other than the one that asks.
bool logged(const std::string &text)
{
    return wait_for([&] { return fake_has_log(text); });
}

// While service_stop(1) joins service 1, the service's own thread (as its
// exit handling may) or another caller asks for a start or a stop of 1:
// each is answered at once, and the stop ends.
TEST_F(ServicesTest, StartOrStopDuringAStopIsAnsweredImmediately)
{
    struct Case {
        const char *what;
        // Written as action and target id, such as "stop:1"; the thread carries it out once its
        // gate is open.
        const char *act;  // what service 1's thread does, or null
        bool second_stop; // the test thread stops 1 again meanwhile
        const char *line;
    } cases[] = {
        {"start from its own thread", "start:1", false, "service_start: PMLO service already enabled"},
        {"stop from its own thread", "stop:1", false, "service_stop: service 1 cannot stop itself"},
        {"second stop from another thread", nullptr, true,
         "service_stop: service 1 is being stopped already"},
        {"start from another thread", nullptr, false, "service_start: PMLO service already enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        Gate gate(1);
        if (c.act)
            setenv("WCT_ACT_1", c.act, 1);
        else
            setenv("WCT_ACT_1", "none:0", 1);
        // Returns although the entry is still held at the gate: a start does not wait for the
        // service's set-up to finish.
        ASSERT_EQ(service_start(1), 0);
        // Starts at -2, which is neither the 0 nor the -1 that a stop returns, so an unwritten
        // result would show.
        int32_t stopped = -2;
        // The stop needs its own thread: it blocks in the join until the gate opens, and the gate
        // is opened from here.
        std::thread stopper([&] { stopped = service_stop(1); });
        // From this line on the stop is known to be under way, so the calls below really fall
        // inside it.
        ASSERT_TRUE(logged("wc_join_service: Joining service 1"));
        if (c.second_stop) {
            // The gate is still closed, so the join cannot have ended. A call that waited for the
            // first stop would hang the test here.
            EXPECT_EQ(service_stop(1), -1);
        } else if (!c.act) {
            // The enable flag is cleared only after the join, so a start in the middle of a stop
            // is told that the service is already enabled.
            EXPECT_EQ(service_start(1), -1);
        }
        // Releases service 1, which now performs its own start or stop while the other thread is
        // still joining it.
        gate.open();
        stopper.join();
        EXPECT_EQ(stopped, 0);
        EXPECT_TRUE(fake_has_log(c.line, 0)) << c.line;
        EXPECT_TRUE(fake_has_log("PMLO service destroyed!"));
        // The refused calls must not disturb the stop: the flag is off and the plug-in unloaded,
        // as after a plain stop.
        EXPECT_EQ(wcs.pmlo_enable, 0);
        EXPECT_FALSE(mapped("libpmlo.so"));
        unsetenv("WCT_ACT_1");
        unsetenv("WCT_WAIT_FD_1");
    }
}

// Service 1 stops service 4 from its own thread while 4, from its own,
// stops 1: the stop that would wait for a thread waiting for it is refused
// and both ends are reached.
TEST_F(ServicesTest, ServicesStoppingEachOtherDoNotWaitForEver)
{
    // Two gates fix the order of the two stops, which would otherwise race.
    Gate g1(1), g4(4);
    setenv("WCT_ACT_1", "stop:4", 1);
    setenv("WCT_ACT_4", "stop:1", 1);
    ASSERT_EQ(service_start(1), 0);
    ASSERT_EQ(service_start(4), 0);
    // Service 1 goes first, and its join of 4 must be logged before 4 is released. Service 4's
    // request then finds 1 already waiting for it, the situation in which waiting in turn would
    // block both.
    g1.open();
    ASSERT_TRUE(logged("wc_join_service: Joining service 4"));
    g4.open();
    // Service 4 ends because its own stop was refused at once; that is what lets the join in
    // service 1 return.
    ASSERT_TRUE(logged("wc_join_service: Joined service 4"));
    EXPECT_TRUE(fake_has_log("service_stop: service 1 waits for service 4, not stopped from it", 0));
    // Logged by service 1's stop after its join returned: waited for.
    EXPECT_TRUE(logged("Admctrl service destroyed!"));
    ASSERT_TRUE(in_loop(1));  // its stop of 4 returned, and its entry with it
    unsetenv("WCT_ACT_1");
    unsetenv("WCT_ACT_4");
    unsetenv("WCT_WAIT_FD_1");
    unsetenv("WCT_WAIT_FD_4");
    // An ordinary stop from outside still works on service 1 afterwards, and no created bit is
    // left.
    EXPECT_EQ(service_stop(1), 0);
    EXPECT_EQ(wc_created_get(), 0);
}

TEST_F(ServicesTest, SignalLookupWalksCreatedIdsInOrder)
{
    struct Case {
        const char *what;
        // Mask of the ids that count as running. 0x3c lacks bit 1, and service 5 is then not found
        // although its own bit is set: the walk goes up from 1 and ends at the first clear bit.
        uint8_t created;
        pid_t tid;
        // 0 stands both for the main thread and for an unknown one; only the log line tells them
        // apart.
        uint8_t want;
        bool not_found;
    } cases[] = {
        {"main thread", 0x3e, 100, 0, false},
        {"energy with all running", 0x3e, 105, 5, false},
        {"energy without P-MLO", 0x3c, 105, 0, true},
        {"detsched with P-MLO", 0x06, 102, 2, false},
        {"unknown thread", 0x3e, 999, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        service_data.created = c.created;
        // Thread ids are 100 plus the service id, so 105 belongs to service 5 and 999 to nobody.
        for (int id = 0; id <= 5; id++)
            service_data.tid[id] = 100 + id;
        EXPECT_EQ(wc_service_get_id_from_tid(c.tid), c.want);
        std::vector<std::string> want;
        if (c.not_found)
            want.push_back("wc_service_get_id_from_tid: No service id found for thread id " +
                           std::to_string(c.tid));
        EXPECT_EQ(log_texts(), want);
    }
    // No threads stand behind these bits, so they are cleared before later code could take them
    // for services to join.
    service_data.created = 0;

    fake_reset();
    service_data.created = 0x3e;
    // Thread 105 resolves to service 5, which appears as the id of the log line and as the first
    // argument of the message call; SIGINT prints as 2.
    wc_handle_signal(SIGINT, 105);
    EXPECT_EQ(fake_calls(), (std::vector<std::string>{
                                "log L1[5] wc_shutdown_signal_handler Received SIGNAL 2 by service 5",
                                "md_send_ctrl_msg_to_service(5,0,3)"}));
    service_data.created = 0;
}

} // namespace
