// SPDX-License-Identifier: MIT
/* Process entry: the start-up sequence, the command line and the shutdown
 * joins. Each stage is supplied by one module; their order is fixed here. */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/crash.h"
#include "platform/db_mgr.h"
#include "platform/dbg.h"
#include "platform/liveness.h"
#include "platform/notify.h"
#include "platform/pidfile.h"
#include "platform/profile.h"
#include "services/services.h"
#include "wlcoord/version.h"

/* The exported options pairs are handed to the log as its own pair type. */
static_assert(sizeof(wc_dbg_options) == sizeof(dbg_options));
static_assert(offsetof(wc_dbg_options, module) == offsetof(dbg_options, module));
static_assert(offsetof(wc_dbg_options, level_key) == offsetof(dbg_options, level_key));
static_assert(offsetof(dbg_module, on) == 12);

static void wc_usage(void) __attribute__((noreturn));
static void wc_usage(void)
{
    WC_LOG(0, 1, "Usage: wlcoord [-d] [-C conf-file]");
    WC_LOG(0, 1, "       -d: Do NOT fork into the background: run in debug mode.");
    WC_LOG(0, 1, "       -C: Specify configuration file.");
    WC_LOG(0, 1, "       -h: Show usage.");
    WC_LOG(0, 1, "       -v: Show version information.");
    exit(1);
}

/* Arguments are taken left to right; the first one that ends the process
 * ends the parse, before the process could detach. */
static void wc_parse_args(char **argv)
{
    for (int i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "-d") == 0) {
            wcs.daemonize = 1;
        } else if (strcmp(arg, "-C") == 0) {
            if (!argv[i + 1])
                wc_usage();
            i++;
            /* An unreadable file leaves no path, silently, like no -C. */
            wcs.conf_file = access(argv[i], R_OK) == 0 ? argv[i] : nullptr;
        } else if (strcmp(arg, "-h") == 0) {
            wc_usage();
        } else if (strcmp(arg, "-v") == 0) {
            WC_LOG(0, 1, "Version: " WLCOORD_VERSION);
            exit(1);
        } else {
            WC_LOG(0, 0, "INVALID ARG: %s", arg);
            wc_usage();
        }
    }
}

/* daemon() moves the process to "/": a relative configuration path would
 * then name another file, or none. It is anchored to the folder the daemon
 * was started in while that is still the working directory. A path that
 * cannot be anchored is dropped, as an unreadable one is. */
static void wc_anchor_conf_path(void)
{
    static char abs_path[PATH_MAX];
    const char *rel = wcs.conf_file;
    if (!rel || rel[0] == '/')
        return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        WC_LOG(0, 0, "-C %s: working directory unknown: %s", rel, strerror(errno));
        wcs.conf_file = nullptr;
        return;
    }
    const char *sep = strcmp(cwd, "/") == 0 ? "" : "/";
    int n = snprintf(abs_path, sizeof abs_path, "%s%s%s", cwd, sep, rel);
    if (n < 0 || (size_t)n >= sizeof abs_path) {
        WC_LOG(0, 0, "-C %s: path too long once made absolute", rel);
        wcs.conf_file = nullptr;
        return;
    }
    wcs.conf_file = abs_path;
}

/* Failures that say the process or the system is short of resources now,
 * not that anything is wrong with what was asked for. */
static bool wc_short_of_resources(int e)
{
    return e == ENOMEM || e == EMFILE || e == ENFILE;
}

int main(int argc, char **argv)
{
    (void)argc;

    /* Recorded before a possible detach and not again after it. */
    service_data.arg_id[0] = 0;
    service_data.thread[0] = pthread_self();
    __atomic_store_n(&service_data.tid[0], gettid(), __ATOMIC_RELEASE);

    dbgInit1(0, reinterpret_cast<const dbg_options *>(&wc_dbg_init_options[0]));
    wcs.dbg = dbgModuleFind(0, "wc_main");
    wcs.dbg->on = 1;
    /* A fault on any thread from here on is named in the log. */
    plat_crash_init();
    WC_LOG(0, 2, "Entering main of wc executive program");

    if (prctl(PR_SET_NAME, wc_app_name) < 0)
        WC_LOG(0, 0, "Updaing the name to wc process failed\n");

    wcs.daemonize = 0;
    wc_parse_args(argv);

    if (wcs.daemonize == 1)
        wc_anchor_conf_path();

    /* Nothing before this point starts a thread: daemon() keeps only the
     * calling one. */
    if (wcs.daemonize == 1) {
        if (daemon(0, 0) != 0) {
            perror("daemon");
            exit(1);
        }
        /* Another daemon holds the same pid file: this one is a second
         * instance and ends (the line says why). */
        if (plat_pidfile_write() == PIDFILE_HELD)
            exit(1);
    }

    /* A file that access() found readable but that could not be read now,
     * for want of descriptors or memory, is no reason to run every service
     * on its default: start-up ends, and the service manager starts the
     * daemon again. Any other failure leaves the defaults (a FIFO, a file
     * gone since). */
    if (profile_init(0, wcs.conf_file) != 0 && wc_short_of_resources(errno)) {
        WC_LOG(0, 0, "-C %s: configuration not read (%s): start-up ends", wcs.conf_file,
               strerror(errno));
        exit(1);
    }
    wc_install_signal_handlers();
    wc_main_read_config();
    wc_service_menu_init();

    if (wc_main_init(0) != 0) {
        WC_LOG(0, 1, "Init failed");
        wc_fatal_shutdown();
    }

    wc_create_services();
    /* Every loop answers the main thread's heartbeat from now on; the
     * names are copied, the strings are the exported table's. */
    const char *const names[WC_MAX_SERVICES] = {
        wc_dbg_init_options[0].module, wc_dbg_init_options[1].module,
        wc_dbg_init_options[2].module, wc_dbg_init_options[3].module,
        wc_dbg_init_options[4].module, wc_dbg_init_options[5].module,
    };
    plat_liveness_start(0, names);
    /* Ready for a service manager now that the services' threads exist
     * (and once the shell serves), driver or not; the status line then
     * tells how far the driver and the services are. Both before the line
     * that says the main loop is entered, which comes right before it. */
    plat_notify_start(0, wc_health_text);
    WC_LOG(0, 1, "Entering evloopRun, created service bitmap %x", (unsigned)wc_created_get());

    wc_run(0);
    wc_signals_main_loop_ended();

    if (wc_created_get() != 0)
        for (uint32_t id = 1; id <= 5; id++)
            wc_join_service(id);

    db_mgr_deinit();
    plat_pidfile_remove();
    WC_LOG(0, 1, "Leaving wc executive program");
    return 0;
}
