// SPDX-License-Identifier: MIT
// Round trip of a "status"-like command through the command shell, beside
// a loopback TCP echo of the same bytes measured in the same run.
//
// Shell: a connected machine-mode client sends "bench status", whose
// handler prints a ~430-byte table in 8 cmdf calls, and reads up to the end
// marker. Echo: a client sends the same line to a plain echo thread, which
// answers with the same number of bytes in one write. The two alternate
// iteration by iteration, the first of each pair alternating;
// BM_StatusVsEcho reports both medians and their ratio. The client runs on
// one CPU, the shell's threads and the echo thread on another (the first
// two the process may use), so both sides get the same placement.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_net.h"
#include "platform/cmd.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

// The daemon's records and operations that libwcplat binds to come from
// tests/support/daemon_stub.cc.

namespace {

using namespace bench_net;
using namespace wct;

// A status table like the daemon's: a header, column titles, five rows.
void status_handler(void *ctx, const char *)
{
    static const char *const names[] = {"PMLO", "DETSCHED", "ERP_SERVICE", "ADMCTRL", "ENERGYSVC"};
    cmdf(ctx, "WC ThreadID: %-*u Init handshake comp: %-*s\n", 10, 4242u, 10, "y");
    cmdf(ctx, "%-*s%-*s%-*s%-*s%-*s%-*s\n", 10, "NAME", 10, "ID", 10, "ThreadID", 10, "Created",
         10, "INIT_COMP", 10, "JOINABLE");
    for (unsigned id = 1; id <= 5; id++)
        cmdf(ctx, "%-*s%-*u%-*u%-*s%-*s%-*s\n", 10, names[id - 1], 10, id, 10, 4242u + id, 10, "y",
             10, "y", 10, "n");
    cmdf(ctx, "\n");
}

const char *const status_help[] = {"status -- print a status table", nullptr};
const char *const bench_help[] = {"bench -- benchmark menu", nullptr};
const menu_entry bench_sub[] = {
    {"status", status_handler, nullptr, status_help},
    {nullptr, nullptr, nullptr, nullptr},
};
const menu_entry bench_entry = {"bench", cmdMenu, bench_sub, bench_help};

const char kLine[] = "bench status\n";
size_t g_reply_bytes;   // bytes of one shell reply, learned once

// Shell and echo connections, set up once for the whole run.
struct Rig {
    int shell = -1, echo = -1;
    bool ok = false;
};

Rig &rig()
{
    static Rig r = [] {
        Rig x;
        if (cmdSubMenuAdd(0, &bench_entry) != 0 || cshInit(0) != 0)
            return x;
        x.shell = tcp_connect(cshPort());
        std::string got;
        if (x.shell < 0 || send(x.shell, "\x01machine\n", 9, 0) != 9 ||
            !read_until(x.shell, "\x01machine ok\n", &got))
            return x;
        if (send(x.shell, kLine, strlen(kLine), 0) != (ssize_t)strlen(kLine) ||
            !read_until(x.shell, "\x01" "end 0 /\n", &got))
            return x;
        g_reply_bytes = got.size();
        x.echo = start_echo(g_reply_bytes);
        x.ok = x.echo >= 0;
        return x;
    }();
    return r;
}

bool shell_round(Rig &r)
{
    std::string got;
    return send(r.shell, kLine, strlen(kLine), 0) == (ssize_t)strlen(kLine) &&
           read_until(r.shell, "\x01" "end 0 /\n", &got);
}

bool echo_round(Rig &r)
{
    return send(r.echo, kLine, strlen(kLine), 0) == (ssize_t)strlen(kLine) &&
           read_exact(r.echo, g_reply_bytes);
}

void BM_StatusVsEcho(benchmark::State &state)
{
    Rig &r = rig();
    if (!r.ok) {
        state.SkipWithError("cannot set up the shell or the echo");
        return;
    }
    double s = 0, e = 0;
    if (!interleave(state, [&] { return echo_round(r); }, [&] { return shell_round(r); }, &s, &e))
        return;
    state.counters["shell_us"] = s;
    state.counters["echo_us"] = e;
    state.counters["ratio"] = e > 0 ? s / e : 0;
    state.counters["reply_B"] = (double)g_reply_bytes;
}
BENCHMARK(BM_StatusVsEcho)->Iterations(20000)->Repetitions(3);

void BM_ShellStatus(benchmark::State &state)
{
    Rig &r = rig();
    for (auto _ : state)
        if (!r.ok || !shell_round(r)) {
            state.SkipWithError("round trip failed");
            return;
        }
}
BENCHMARK(BM_ShellStatus);

void BM_EchoBaseline(benchmark::State &state)
{
    Rig &r = rig();
    for (auto _ : state)
        if (!r.ok || !echo_round(r)) {
            state.SkipWithError("round trip failed");
            return;
        }
}
BENCHMARK(BM_EchoBaseline);

} // namespace

int main(int argc, char **argv)
{
    // The serving threads (the shell's, made by cshInit, and the echo's)
    // inherit the server CPU; the client moves to its own afterwards.
    Cpus cpus = pick_cpus();
    pin_to(cpus.server);
    rig();
    pin_to(cpus.client);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
