/* The event-loop runner, the process name and the process-id lookup. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/evloop.h"

extern char **environ;

char wc_app_name[WC_APP_NAME_LEN] = "wlcoord_prog";

void wc_run(uint8_t id)
{
    evloopRunPrepare(id);
    WC_LOG(id, 2, "%s : %d : starting", "wc_run", __LINE__);
    /* Asked before every pass: a loop aborted before it started makes none. */
    while (evloopIsAbort(id) == 0)
        evloopOnce(id);
}

/* Starts `pidof NAME` with an argument vector (no shell: wc_app_name is
 * writable by anything in the process, so its text must never become part
 * of a command line) and returns a stream on its output, or null. */
static FILE *wc_pidof_open(const char *name, pid_t *child)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    char arg0[] = "pidof";
    char *argv[] = {arg0, const_cast<char *>(name), nullptr};
    int rc = posix_spawnp(child, "pidof", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return nullptr;
    }
    FILE *f = fdopen(fds[0], "r");
    if (!f) {
        close(fds[0]);
        waitpid(*child, nullptr, 0);
    }
    return f;
}

static void wc_pidof_close(FILE *f, pid_t child)
{
    fclose(f);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int32_t wc_get_pid(void)
{
    /* The array is writable: read it with its bound, never past it. */
    char name[WC_APP_NAME_LEN + 1];
    size_t n = strnlen(wc_app_name, WC_APP_NAME_LEN);
    memcpy(name, wc_app_name, n);
    name[n] = '\0';

    pid_t child;
    FILE *f = wc_pidof_open(name, &child);
    if (!f) {
        WC_LOG(0, 0, "pidof for %s failed", name);
        return -1;
    }
    int pid;
    if (fscanf(f, "%d", &pid) != 1) {
        WC_LOG(0, 0, "%s not found\n", name);
        wc_pidof_close(f, child);
        return -1;
    }
    WC_LOG(0, 2, "PID of %s: %d\n", name, pid);
    wc_pidof_close(f, child);
    return pid;
}
