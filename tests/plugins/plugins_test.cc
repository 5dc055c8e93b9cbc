// SPDX-License-Identifier: MIT
// The sample plug-ins and the fault plug-ins, loaded into a stand-in of the
// daemon (host.h): entry, control handlers, driver reports, unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host.h"
#include "platform/md.h"
#include "platform/report.h"
#include "services/services.h"
#include "wlcoord/version.h"
#include "wlcoord/wlcoord.h"

namespace {

const std::string sample_dir = WC_TEST_PLUGIN_DIR;
const std::string fault_dir = WC_TEST_FAULT_DIR;

// A loaded plug-in: dlopen with every symbol bound at once, so that a
// symbol the running daemon does not provide fails the load here.
struct loaded_plugin {
    std::string path;
    void *handle = nullptr;

    explicit loaded_plugin(std::string p) : path(std::move(p))
    {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~loaded_plugin()
    {
        if (handle)
            dlclose(handle);
    }
    // Closes it; true when the file left the process.
    bool unload()
    {
        EXPECT_TRUE(host_mapped(path)) << path << " not mapped while loaded";
        int r = dlclose(handle);
        handle = nullptr;
        return r == 0 && !host_mapped(path);
    }
};

// Calls an entry the way the daemon's slots do: with the id, or without an
// argument for the deterministic scheduler.
int call_entry(void *sym, uint32_t id, bool takes_id)
{
    if (takes_id)
        return reinterpret_cast<int (*)(uint32_t)>(sym)(id);
    return reinterpret_cast<int (*)(void)>(sym)();
}

struct sample_case {
    const char *file;
    const char *entry;
    uint32_t id;
    bool takes_id;
    const char *name;   // log prefix of its control events
    // Figures expected for the radio table of host_radio_fill(): wiphy 0 with
    // two interfaces, 1 with one, 2 with none; nominal SNR 25 dB.
    uint32_t figure0;
    uint32_t figure1;
};

// Expected figures, from the daemon's tables:
//  pmlo      2 links x 960 Mbit/s (MCS 9, 2 streams, 80 MHz)
//  detsched  3 slots of 102400/3 us x (1 - PER 0.05 of MCS 7)
//  admctrl   3 interfaces x 132 Mbit/s (MCS 10, 1 stream, 20 MHz) x 70 %
//  energy    1 radio may sleep, 2 stay awake
//  erp       radios on 5 GHz (band 2) and 6 GHz (band 3): mask 0xc, one on 6 GHz
const sample_case samples[] = {
    {"libpmlo.so", "pmlo_service_init", SVC_PMLO, true, "pmlo", 2, 1920},
    {"libdetsched.so", "detsched_service_init", SVC_DETSCHED, false, "detsched", 3, 32426},
    {"libadmctrl.so", "admctrl_service_init", SVC_ADMCTRL, true, "admctrl", 3, 277},
    {"libenergysvc.so", "energy_service_init", SVC_ENERGY, true, "energy", 1, 2},
    {"liberpservice.so", "erp_service_init", SVC_ERP, true, "erpservice", 0xc, 1},
};

void PrintTo(const sample_case &c, std::ostream *os) { *os << c.file; }

class SamplePlugin : public ::testing::TestWithParam<sample_case> {
protected:
    void SetUp() override
    {
        host_init();
        host_radio_fill();
    }
    void TearDown() override { host_radio_clear(); }
};

// Checks one driver report of service `id` and returns its figures.
void expect_report(const host_msg &m, uint32_t id, uint32_t figure0, uint32_t figure1)
{
    EXPECT_EQ(m.problem, "");
    EXPECT_EQ(m.nl_type, PLAT_NL_REPORT + id);
    EXPECT_EQ(m.nl_pid, id);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_SERVICE), id);
    EXPECT_EQ(host_attr(m, PLAT_ATTR_FIGURE0), figure0);
    // Float rounding of the PER may take one off.
    EXPECT_NEAR(host_attr(m, PLAT_ATTR_FIGURE1), figure1, 1);
}

// The whole life of a sample: load, entry, reports, DEINIT, REINIT, EXIT,
// unload.
TEST_P(SamplePlugin, LivesThroughTheControlProtocolAndUnloads)
{
    const sample_case &c = GetParam();
    const std::string tag = "[" + std::to_string(c.id) + "] L2: " + c.name + ": ";
    loaded_plugin p(sample_dir + c.file);
    ASSERT_NE(p.handle, nullptr) << dlerror();
    void *entry = dlsym(p.handle, c.entry);
    ASSERT_NE(entry, nullptr) << c.entry;

    size_t mark = host_inbox().size();
    {
        service_thread t(c.id, [&] { return call_entry(entry, c.id, c.takes_id); },
                         c.id == SVC_ERP);
        ASSERT_EQ(t.entry_result(), 0);

        int r = host_wait_report(c.id, mark);
        ASSERT_GE(r, 0) << "no driver report from service " << c.id;
        expect_report(host_inbox()[(size_t)r], c.id, c.figure0, c.figure1);
        EXPECT_EQ(host_inbox()[(size_t)r].len % 4, 0u);

        mark = host_inbox().size();
        md_send_ctrl_msg_to_service(0, c.id, CTRL_DEINIT);
        ASSERT_TRUE(host_wait_deinit_done(c.id, mark));
        EXPECT_TRUE(host_log_has(tag + "deinit"));

        wc_init_done_clear(c.id);
        mark = host_inbox().size();
        md_send_ctrl_msg_to_service(0, c.id, CTRL_REINIT);
        // Reports come again once reinit restarted the work; the handler
        // ran before the bit was set.
        ASSERT_GE(host_wait_report(c.id, mark), 0) << "no report after reinit";
        EXPECT_TRUE(host_log_has(tag + "reinit"));
        EXPECT_TRUE(host_pump_until([&] { return (wc_init_done_get() >> c.id) & 1u; }));

        md_send_ctrl_msg_to_service(0, c.id, CTRL_EXIT);
        ASSERT_TRUE(t.wait_ended());
        EXPECT_TRUE(host_log_has(tag + "exit"));
    }
    EXPECT_FALSE((wc_init_done_get() >> c.id) & 1u) << "an ended service left its bit";
    EXPECT_TRUE(p.unload()) << p.path << " still mapped after dlclose";
}

INSTANTIATE_TEST_SUITE_P(All, SamplePlugin, ::testing::ValuesIn(samples),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The entry is the one symbol a plug-in exports.
TEST(SamplePluginExports, OnlyTheEntry)
{
    host_init();
    for (const sample_case &c : samples) {
        loaded_plugin p(sample_dir + c.file);
        ASSERT_NE(p.handle, nullptr) << dlerror();
        EXPECT_NE(dlsym(p.handle, c.entry), nullptr) << c.file;
        for (const char *other : {"plugin_attach", "plugin_ops", "plugin_self", "plugin_tick"})
            EXPECT_EQ(dlsym(p.handle, other), nullptr) << c.file << " exports " << other;
    }
}

// WCR_PLUGIN_PERIOD_MS=0: the entry sets up no periodic work.
TEST(SamplePluginPeriod, ZeroSwitchesThePeriodicWorkOff)
{
    host_init();
    loaded_plugin p(sample_dir + "libenergysvc.so");
    ASSERT_NE(p.handle, nullptr) << dlerror();
    void *entry = dlsym(p.handle, "energy_service_init");
    ASSERT_NE(entry, nullptr);
    setenv("WCR_PLUGIN_PERIOD_MS", "0", 1); // no other thread runs yet
    {
        service_thread t(SVC_ENERGY, [&] { return call_entry(entry, SVC_ENERGY, true); });
        EXPECT_EQ(t.entry_result(), 0);
        EXPECT_TRUE(host_log_has("[5] L1: energy: service 5 ready, periodic work off"));
        md_send_ctrl_msg_to_service(0, SVC_ENERGY, CTRL_EXIT);
        EXPECT_TRUE(t.wait_ended());
    }
    setenv("WCR_PLUGIN_PERIOD_MS", "20", 1);
    EXPECT_TRUE(p.unload());
}

// Fault plug-ins: every case under every file name.
struct fault_file {
    const char *file;
    const char *entry;
    uint32_t id;
    bool takes_id;
};
const fault_file fault_files[] = {
    {"libpmlo.so", "pmlo_service_init", SVC_PMLO, true},
    {"libdetsched.so", "detsched_service_init", SVC_DETSCHED, false},
    {"liberpservice.so", "erp_service_init", SVC_ERP, true},
    {"libadmctrl.so", "admctrl_service_init", SVC_ADMCTRL, true},
    {"libenergysvc.so", "energy_service_init", SVC_ENERGY, true},
};

void PrintTo(const fault_file &f, std::ostream *os) { *os << f.file; }

class FaultPlugin : public ::testing::TestWithParam<fault_file> {
protected:
    void SetUp() override { host_init(); }

    // Loads case `kind` of this file and, when it has its entry, runs that
    // on a service thread of its id.
    std::unique_ptr<service_thread> start(const char *kind)
    {
        const fault_file &f = GetParam();
        plugin = std::make_unique<loaded_plugin>(fault_dir + kind + "/" + f.file);
        EXPECT_NE(plugin->handle, nullptr) << dlerror();
        void *entry = plugin->handle ? dlsym(plugin->handle, f.entry) : nullptr;
        if (!entry)
            return nullptr;
        return std::make_unique<service_thread>(
            f.id, [entry, f] { return call_entry(entry, f.id, f.takes_id); }, f.id == SVC_ERP);
    }
    std::string tag(const char *name)
    {
        return "[" + std::to_string(GetParam().id) + "] L2: " + name + ": ";
    }

    std::unique_ptr<loaded_plugin> plugin;
};

TEST_P(FaultPlugin, EntryFailsAfterRegisteringAndUnloads)
{
    auto t = start("entry_fails");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->entry_result(), 1);
    EXPECT_TRUE(t->wait_ended());
    t.reset();
    EXPECT_TRUE(plugin->unload());
}

TEST_P(FaultPlugin, NoEntryLoadsWithoutTheSymbolAndUnloads)
{
    EXPECT_EQ(start("no_entry"), nullptr);
    EXPECT_TRUE(plugin->unload());
}

// The slow handlers still follow the protocol: deinit reports DONE, exit
// ends the loop, only later.
TEST_P(FaultPlugin, SlowDeinitStillReportsAndExits)
{
    const uint32_t id = GetParam().id;
    auto t = start("slow_deinit");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->entry_result(), 0);
    size_t mark = host_inbox().size();
    md_send_ctrl_msg_to_service(0, id, CTRL_DEINIT);
    ASSERT_TRUE(host_wait_deinit_done(id, mark));
    EXPECT_TRUE(host_log_has(tag("fault_slow_deinit") + "deinit stalls for 300 ms"));
    EXPECT_TRUE(host_log_has(tag("fault_slow_deinit") + "deinit"));
    md_send_ctrl_msg_to_service(0, id, CTRL_EXIT);
    ASSERT_TRUE(t->wait_ended());
    EXPECT_TRUE(host_log_has(tag("fault_slow_deinit") + "exit stalls for 300 ms"));
    t.reset();
    EXPECT_TRUE(plugin->unload());
}

TEST_P(FaultPlugin, SlowEntryReturnsReady)
{
    auto t = start("slow_entry");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->entry_result(), 0);
    EXPECT_TRUE(host_log_has(tag("fault_slow_entry") + "entry stalls for 300 ms"));
    md_send_ctrl_msg_to_service(0, GetParam().id, CTRL_EXIT);
    EXPECT_TRUE(t->wait_ended());
    t.reset();
    EXPECT_TRUE(plugin->unload());
}

// The daemon's loaders keep lazy binding, yet refuse a plug-in that calls
// a function nothing defines, on the row's failure line with the loader's
// text naming the symbol, and leave nothing of it mapped; the sample of the
// same row loads.
TEST(PluginLoader, RefusesAPluginWithAnUnresolvedSymbol)
{
    host_init();
    struct row {
        void *(*load)(const char *);
        const char *file;
        const char *fail_line;
    };
    const row rows[] = {
        {wc_load_pmlo_lib, "libpmlo.so", "Failed to load PMLO dynamic lib : "},
        {wc_load_detsched_lib, "libdetsched.so", "Failed to load Detsched dynamic lib : "},
        {wc_load_admctrl_lib, "libadmctrl.so", "Failed to load Admission Control dynamic lib : "},
        {wc_load_energysvc_lib, "libenergysvc.so", "Failed to load ENERGYSVC dynamic lib : "},
        {wc_load_erpservice_lib, "liberpservice.so", "Failed to load ERP service dynamic lib : "},
    };
    for (const row &r : rows) {
        std::string bad = fault_dir + "unresolved/" + r.file;
        EXPECT_EQ(r.load(bad.c_str()), nullptr) << r.file;
        EXPECT_TRUE(host_log_has(std::string("[0] L0: ") + r.fail_line + bad +
                                 ": undefined symbol: fault_no_such_call"))
            << r.file;
        EXPECT_FALSE(host_mapped(bad)) << r.file;

        std::string good = sample_dir + r.file;
        void *h = r.load(good.c_str());
        ASSERT_NE(h, nullptr) << r.file;
        EXPECT_EQ(dlclose(h), 0);
    }
}

// The samples record the SDK they were built with (WLCOORD_PLUGIN_ENTRY's
// note); the loaders refuse a plug-in of a later SDK (major or minor) on the
// row's failure line, leaving nothing of it mapped, and load one of a later
// patch level, of an earlier SDK, or with no note at all.
TEST(PluginLoader, RefusesAPluginOfALaterSdk)
{
    host_init();
    for (const sample_case &c : samples) {
        std::string path = sample_dir + c.file;
        void *h = dlopen(path.c_str(), RTLD_LAZY);
        ASSERT_NE(h, nullptr) << dlerror();
        uint32_t v[3] = {0, 0, 0};
        EXPECT_EQ(wc_plugin_sdk_version(h, v), 1) << c.file << " records no SDK version";
        EXPECT_EQ(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]),
                  WLCOORD_VERSION)
            << c.file;
        dlclose(h);
    }
    struct row {
        const char *dir;
        const char *version;  // recorded in its note; null: none
        bool loads;
    };
    const row rows[] = {
        {"sdk_later_major", WC_TEST_SDK_LATER_MAJOR, false},
        {"sdk_later_minor", WC_TEST_SDK_LATER_MINOR, false},
        {"sdk_later_patch", WC_TEST_SDK_LATER_PATCH, true},
        {"sdk_earlier", WC_TEST_SDK_EARLIER, true},
        {"slow_entry", nullptr, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dir);
        std::string path = fault_dir + r.dir + "/libpmlo.so";
        void *h = wc_load_pmlo_lib(path.c_str());
        if (r.loads) {
            ASSERT_NE(h, nullptr);
            EXPECT_NE(pmlo_service_init, nullptr);
            EXPECT_EQ(dlclose(h), 0);
            continue;
        }
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(host_log_has("[0] L0: Failed to load PMLO dynamic lib : " + path +
                                 ": built against the wlcoord SDK " + r.version +
                                 ", later than this daemon's " WLCOORD_VERSION))
            << path;
        EXPECT_FALSE(host_mapped(path));
    }
}

INSTANTIATE_TEST_SUITE_P(All, FaultPlugin, ::testing::ValuesIn(fault_files),
                         [](const auto &param_info) {
                             std::string n = param_info.param.file;
                             return n.substr(3, n.size() - 6); // lib<name>.so
                         });

} // namespace
