// SPDX-License-Identifier: MIT
// The daemon's ubus object, each figure beside a baseline measured in the
// same run, the two sides alternating which runs first, medians; every
// figure is a fresh client process to its exit, the way an operator or a
// script asks:
//
//   BM_StatusVsFloor  `ubus call wlcoord status` vs `ubus call wct ping`,
//                     the smallest object on the same ubusd
//                     (wct-ubus-object: no data, status 0): the floor of a
//                     bus call, so the difference is the daemon's part
//   BM_StatusVsCli    `ubus call wlcoord status` vs `wlcoord-cli services
//                     status` on the daemon's shell socket
//
// The bench starts a ubusd of its own (a socket in a temporary folder),
// wct-ubus-object and the daemon of its build (every service enabled,
// periodic plug-in work off, log level 1), in namespaces of its own as
// root. Placement is pinned: ubusd, the object and the daemon on one CPU,
// the bench's thread and the clients it starts on another (the first two
// the process may use; choose them with taskset).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_net.h"
#include "support/daemon.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/ubus.h"

namespace {

using namespace bench_net;

struct Rig {
    std::unique_ptr<wct::Bus> bus;
    wct::Process object;
    std::unique_ptr<wct::Daemon> daemon;
    std::string error;  // why the rig is not usable
} g;

std::string g_ubus;  // the ubus client
std::vector<const char *> g_status, g_floor, g_cli;
std::vector<std::string> g_words;  // what the argv vectors point into

bool start_rig()
{
    g.error = wct::Bus::missing();
    if (!g.error.empty())
        return false;
    g.bus = std::make_unique<wct::Bus>();
    if (!g.bus->start() || !g.bus->start_object(&g.object)) {
        g.error = "ubusd or wct-ubus-object did not start";
        return false;
    }
    wct::Daemon::Options o;
    o.config = wct::Daemon::config_all_enabled();
    o.env = {{"WCR_DBG_LEVELS", "1"}, {"WCR_UBUS_SOCKET", g.bus->socket()}};
    o.out_file = "/dev/null";
    o.death_signal = SIGTERM;  // never outlives the bench
    g.daemon = std::make_unique<wct::Daemon>(o);
    if (!g.daemon->start() ||
        g.daemon->wait_log("ubus: connected to .*, object wlcoord added", 10000) == std::string::npos) {
        g.error = "the daemon did not come on the bus (" + wct::bin_path("wlcoord") + ")";
        return false;
    }
    std::string out;
    if (g.bus->call("status", "", &out) != 0) {
        g.error = "ubus call wlcoord status failed: " + out;
        return false;
    }
    return true;
}

void BM_StatusVsFloor(benchmark::State &state)
{
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    double s = 0, f = 0;
    if (!interleave(
            state, [] { return spawn_wait(g_floor); }, [] { return spawn_wait(g_status); }, &s,
            &f))
        return;
    state.counters["status_us"] = s;
    state.counters["floor_us"] = f;
    state.counters["ratio"] = f > 0 ? s / f : 0;
}
BENCHMARK(BM_StatusVsFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StatusVsCli(benchmark::State &state)
{
    if (!g.error.empty()) {
        state.SkipWithError(g.error.c_str());
        return;
    }
    double s = 0, c = 0;
    if (!interleave(
            state, [] { return spawn_wait(g_cli); }, [] { return spawn_wait(g_status); }, &s, &c))
        return;
    state.counters["ubus_us"] = s;
    state.counters["cli_us"] = c;
    state.counters["ratio"] = c > 0 ? s / c : 0;
}
BENCHMARK(BM_StatusVsCli)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv)
{
    wct::Cpus cpus = wct::pick_cpus();
    wct::pin_to(cpus.server);  // inherited by ubusd, the object and the daemon
    bool ok = start_rig();
    wct::pin_to(cpus.client);  // and by the clients
    if (!ok)
        fprintf(stderr, "bench_ubus: %s\n", g.error.c_str());
    if (ok) {
        std::string sock = g.bus->socket();
        g_words = {wct::Bus::client(), "-s", sock, "call", "wlcoord", "status", "wct", "ping",
                   wct::bin_path("wlcoord-cli"), g.daemon->shell_socket(), "services"};
        const std::vector<std::string> &w = g_words;
        g_status = {w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str(),
                    w[5].c_str()};
        g_floor = {w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str(), w[6].c_str(),
                   w[7].c_str()};
        g_cli = {w[8].c_str(), "-s", w[9].c_str(), w[10].c_str(), "status"};
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g.daemon) {
        g.daemon->signal(SIGTERM);
        g.daemon->wait_exit();
    }
    // No bus on this machine skips the figures; a rig that failed is a
    // failure.
    return ok || !wct::Bus::missing().empty() ? 0 : 1;
}
