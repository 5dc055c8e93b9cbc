// SPDX-License-Identifier: MIT
// One on-demand stop and start of a service, as a library or plug-in of the
// daemon calls them: service_stop(4) (CTRL_EXIT, join, dlclose of the
// admission-control plug-in) then service_start(4) (dlopen, thread
// creation, CTRL_START). The daemon's own objects and the real platform run
// in this process, which exports the daemon's names so that the plug-in
// binds to them as it does in the daemon.
//
// Baseline, in the same process and the same interleaved repetitions: a
// bare pthread_create + pthread_join of a thread that returns at once, plus
// dlopen + dlclose of the same plug-in file with the loader's flags.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_main.h"
#include "platform/dbg.h"
#include "platform/libs.h"
#include "platform/md.h"
#include "wlcoord/wlcoord.h"

namespace {

const char kPlugin[] = WLCOORD_PLUGIN_DIR "libadmctrl.so";

// Settings the platform reads once, before any platform call.
struct bench_env {
    bench_env()
    {
        setenv("WCR_PLUGIN_PERIOD_MS", "0", 1);
        // The daemon's default level: the cycle writes its lines as in the
        // daemon, to standard error, which main points at /dev/null.
        setenv("WCR_DBG_LEVELS", "1", 1);
    }
} env;

bool host_ready()
{
    static int state; // 0 not tried, 1 ready, -1 failed
    if (state)
        return state > 0;
    state = -1;
    dbgInit1(0, reinterpret_cast<const dbg_options *>(&wc_dbg_init_options[0]));
    wcs.dbg = dbgModuleFind(0, "wc_main");
    md_init(0);
    if (db_mgr_init() != 0)
        return false;
    if (service_start(SVC_ADMCTRL) != 0)
        return false;
    state = 1;
    return true;
}

void BM_ServiceStopStart(benchmark::State &st)
{
    if (!host_ready()) {
        st.SkipWithError("service_start(4) failed (plug-in missing?)");
        return;
    }
    for (auto _ : st) {
        if (service_stop(SVC_ADMCTRL) != 0 || service_start(SVC_ADMCTRL) != 0) {
            st.SkipWithError("stop/start cycle failed");
            return;
        }
    }
    st.SetItemsProcessed(st.iterations());
}

void *returns_at_once(void *) { return nullptr; }

void BM_Baseline_ThreadAndDlopen(benchmark::State &st)
{
    if (!host_ready()) {
        st.SkipWithError("host set-up failed");
        return;
    }
    for (auto _ : st) {
        pthread_t t;
        if (pthread_create(&t, nullptr, returns_at_once, nullptr) != 0) {
            st.SkipWithError("pthread_create failed");
            return;
        }
        pthread_join(t, nullptr);
        // A second handle of the plug-in would only bump a reference count
        // while service 4 holds it: service 4 is stopped around the loop so
        // that every dlopen really maps and relocates the file.
        void *h = dlopen(kPlugin, RTLD_LAZY);
        if (!h) {
            st.SkipWithError(dlerror());
            return;
        }
        dlclose(h);
    }
    st.SetItemsProcessed(st.iterations());
}


} // namespace

// The baseline runs with service 4 stopped (see above), the cycle with it
// running: the fixtures switch between the two.
static void stop_for_baseline(const benchmark::State &)
{
    if (host_ready())
        service_stop(SVC_ADMCTRL);
}
static void start_after_baseline(const benchmark::State &)
{
    if (host_ready())
        service_start(SVC_ADMCTRL);
}

BENCHMARK(BM_ServiceStopStart)->UseRealTime();
BENCHMARK(BM_Baseline_ThreadAndDlopen)
    ->UseRealTime()
    ->Setup(stop_for_baseline)
    ->Teardown(start_after_baseline);

int main(int argc, char **argv)
{
    // The daemon's log lines go to standard error: keep them off the
    // report, but keep paying for them as the daemon does.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0)
        dup2(devnull, 2);
    wcbench::MedianReporter rep;
    if (wcbench::run_main(argc, argv, 9, &rep) != 0)
        return 1;
    double cycle = rep.median["BM_ServiceStopStart"].real_ns;
    double base = rep.median["BM_Baseline_ThreadAndDlopen"].real_ns;
    if (cycle > 0 && base > 0)
        printf("service_stop+service_start: %.1f us, baseline pthread_create/join + "
               "dlopen/dlclose: %.1f us, ratio %.2f (target <= 3)\n",
               cycle / 1000.0, base / 1000.0, cycle / base);
    return 0;
}
