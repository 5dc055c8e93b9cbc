// SPDX-License-Identifier: MIT
#include "core_fixture.h"

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/core.h"
#include "services/services.h"

namespace fs = std::filesystem;

namespace {
// Puts the daemon's globals, the plug-in folder and the fake platform into a known state before
// each test, and ends the service threads after it. SetUp and TearDown both refill the folder, so
// a test may remove or replace plug-ins freely. The remaining helpers filter and normalise the
// fake's records for comparison.
const char *const kFiles[] = {"libpmlo.so", "libdetsched.so", "libadmctrl.so", "libenergysvc.so",
                              "liberpservice.so"};
// The stand-ins as the build made them; the folder gets fresh copies.
std::string built(const std::string &file) { return std::string(WCT_STUBDIR) + file; }
} // namespace

void plugdir_put(const std::string &file, const std::string &from)
{
    // Through a new file and a rename: a library still mapped from the old
    // file is never rewritten under its user.
    std::string dst = std::string(WCT_PLUGDIR) + file, tmp = dst + ".new";
    fs::copy_file(from.empty() ? built(file) : from, tmp, fs::copy_options::overwrite_existing);
    // The temporary file is in the same folder, so the rename replaces the name in one step.
    fs::rename(tmp, dst);
}

void plugdir_remove(const std::string &file) { fs::remove(std::string(WCT_PLUGDIR) + file); }

void plugdir_fill()
{
    fs::create_directories(WCT_PLUGDIR);
    for (const char *f : kFiles)
        plugdir_put(f);
}

void services_shutdown_reset()
{
    EXPECT_EQ(wc_created_get(), 0) << "service threads still exist";
    __atomic_store_n(&wc_shutting_down, false, __ATOMIC_RELEASE);
}

void CoreTest::SetUp()
{
    fake_reset();
    plugdir_fill();
    services_shutdown_reset();
    memset(&wcs, 0, sizeof wcs);
    memset(&service_data, 0, sizeof service_data);
    // Has to follow the memset, which clears the pointer. The lookup is recorded as a call, hence
    // the second fake_reset.
    wcs.dbg = dbgModuleFind(0, "wc_main");
    fake_reset();
    unsetenv("WCT_ENTRY_RESULT");
}

void CoreTest::TearDown()
{
    fake_result("evloopIsAbort", 1);
    // Wakes the threads waiting in evloopOnce; the preset result alone signals nobody.
    md_send_ctrl_msg_to_all_service(CTRL_EXIT);
    for (uint32_t id = 1; id <= 5; id++) {
        wc_join_service(id);
        // Closed only after the join, since the thread may be running the plug-in's code.
        wc_plugin_close(id);
    }
    plugdir_fill();
}

bool wait_for(const std::function<bool()> &cond, int ms) { return fake_wait(cond, ms); }

std::vector<std::string> normalized(const std::vector<std::string> &calls)
{
    // Turns " : 123 : " into " : N : ", so moved source lines break no test.
    static const std::regex line(" : [0-9]+ : ");
    std::vector<std::string> out;
    for (const auto &c : calls)
        out.push_back(std::regex_replace(c, line, " : N : "));
    return out;
}

std::vector<std::string> log_texts(int id)
{
    std::vector<std::string> out;
    for (const auto &l : fake_logs())
        if (id < 0 || l.id == id)
            out.push_back(l.text);
    return out;
}
