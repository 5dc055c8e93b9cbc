// SPDX-License-Identifier: MIT
/* Signals and the fatal shutdown.
 *
 * The handler runs on whichever thread the kernel picks. It only takes the
 * kernel id of that thread and hands both numbers on through a pipe
 * (write(2) is async-signal-safe); the reader does the lookup, writes the
 * log line and then sends the message or ends the process, in this order.
 * Logging or queueing from inside a handler could deadlock on a lock the
 * interrupted thread holds.
 *
 * Two readers. SIGINT and SIGTERM ask the main loop to shut down, so their
 * notes go to the main loop itself (wc_stop_pipe, watched on loop 0): the
 * line, the CTRL_EXIT to service 0 and the shutdown then follow on the
 * main thread, which the kernel gives a signal sent to the process, with
 * no wake-up of another thread and back (on a busy machine 0.08 to 0.14 ms
 * of the 0.3 to 0.45 ms from SIGTERM until the services are told). Before
 * the loop runs they wait there for it; once it has ended, the hand-off
 * thread reads them. SIGQUIT, SIGTRAP and SIGHUP go to the hand-off thread
 * (wc_sig_pipe) at all times: they take effect even while the main loop
 * is busy or blocked.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/db_mgr.h"
#include "platform/evloop.h"
#include "platform/md.h"

namespace {

struct wc_sig_note {
    int signo;  /* 0: the main loop has ended, read wc_stop_pipe too */
    pid_t tid;
};

int wc_sig_pipe[2] = {-1, -1};
int wc_stop_pipe[2] = {-1, -1};
int wc_stop_to_thread; /* atomic: the main loop has ended */

/* The signals the handler is installed for, in this order (SIGHUP, a
 * reload, last). Every thread of the daemon takes them: one aimed at a
 * thread that blocks them (tgkill) would stay pending for ever. */
const int wc_taken[] = {SIGINT, SIGTERM, SIGQUIT, SIGTRAP, SIGHUP};

void wc_shutdown_signal_handler(int signo, siginfo_t *info, void *)
{
    int saved = errno;
    /* A trap raised by the kernel is a real fault, not a request: let it
     * end the process as a fault instead of reporting success. */
    if (signo == SIGTRAP && info && info->si_code > 0) {
        signal(SIGTRAP, SIG_DFL);
        raise(SIGTRAP);
        errno = saved;
        return;
    }
    wc_sig_note note = {signo, gettid()};
    int to = signo == SIGINT || signo == SIGTERM ? wc_stop_pipe[1] : wc_sig_pipe[1];
    /* Non-blocking: with the pipe full the note is dropped, which only loses
     * a repeat of a request already queued. */
    ssize_t rc = write(to, &note, sizeof note);
    (void)rc;
    errno = saved;
}

/* Carries out the notes waiting in the stop pipe (non-blocking). */
void wc_take_stop_notes()
{
    wc_sig_note note;
    ssize_t n;
    while ((n = read(wc_stop_pipe[0], &note, sizeof note)) == (ssize_t)sizeof note ||
           (n < 0 && errno == EINTR))
        if (n > 0)
            wc_handle_signal(note.signo, note.tid);
}

void wc_stop_notes_cb(int, uint32_t, void *) { wc_take_stop_notes(); }

void *wc_signal_thread(void *)
{
    wc_sig_note note;
    for (;;) {
        /* Until the main loop has ended, the thread's own pipe alone (a
         * blocking read); the note with signo 0 ends that. */
        bool both = __atomic_load_n(&wc_stop_to_thread, __ATOMIC_ACQUIRE);
        if (both) {
            pollfd p[2] = {{wc_sig_pipe[0], POLLIN, 0}, {wc_stop_pipe[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return nullptr;
            }
            wc_take_stop_notes();
            if (!(p[0].revents & POLLIN))
                continue;
        }
        ssize_t n = read(wc_sig_pipe[0], &note, sizeof note);
        if (n == (ssize_t)sizeof note && note.signo != 0)
            wc_handle_signal(note.signo, note.tid);
        else if (n < 0 && errno != EINTR)
            return nullptr;
    }
}

} // namespace

uint8_t wc_service_get_id_from_tid(pid_t tid)
{
    if (tid == wc_tid_get(0))
        return 0;
    /* The walk stops at the first id without a thread: it does not step
     * over it. */
    uint8_t created = wc_created_get();
    for (uint8_t id = 1; id <= 5 && (created & (1u << id)); id++)
        if (wc_tid_get(id) == tid)
            return id;
    WC_LOG(0, 0, "%s: No service id found for thread id %d", "wc_service_get_id_from_tid", (int)tid);
    return 0;
}

void wc_handle_signal(int signo, pid_t tid)
{
    /* SIGHUP (an init system's reload) re-reads the configuration; it
     * never ends the daemon. */
    if (signo == SIGHUP) {
        WC_LOG(0, 1, "%s: SIGHUP received, re-reading the configuration",
               "wc_shutdown_signal_handler");
        wc_reload_request();
        return;
    }
    uint8_t id = wc_service_get_id_from_tid(tid);
    WC_LOG(id, 1, "%s Received SIGNAL %d by service %d", "wc_shutdown_signal_handler", signo, id);
    if (signo == SIGINT || signo == SIGTERM) {
        md_send_ctrl_msg_to_service(id, SVC_MAIN, CTRL_EXIT);
        return;
    }
    /* SIGQUIT, SIGTRAP: at once, without joins or the database deinit. */
    _exit(0);
}

void wc_take_shutdown_signals(void)
{
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : wc_taken)
        sigaddset(&sigs, s);
    pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
}

/* Without the pipe or its thread SIGTERM would either kill the process
 * outright or be written into a pipe nobody reads: no orderly shutdown
 * would ever be possible, so start-up ends here (still single-threaded). */
void wc_install_signal_handlers(void)
{
    if (pipe2(wc_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(wc_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        WC_LOG(0, 0, "%s: signal pipe: %s", "wc_install_signal_handlers", strerror(errno));
        wc_fatal_shutdown();
    }
    /* The thread's reading end blocks; the stop pipe's is read until it is
     * empty, and only the handler's ends must not block. */
    fcntl(wc_sig_pipe[0], F_SETFL, 0);
    if (evloopFdAdd(0, wc_stop_pipe[0], EPOLLIN, wc_stop_notes_cb, nullptr) != 0) {
        WC_LOG(0, 0, "%s: main loop: %s; SIGINT and SIGTERM go through the hand-off thread",
               "wc_install_signal_handlers", strerror(errno));
        __atomic_store_n(&wc_stop_to_thread, 1, __ATOMIC_RELEASE);
    }

    for (int s : wc_taken) {
        struct sigaction sa = {};
        sa.sa_sigaction = wc_shutdown_signal_handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }

    /* The hand-off thread takes the four signals like every other thread
     * (a signal aimed at it must not stay pending for ever; its handler
     * only writes to the pipe it reads) and nothing else. */
    sigset_t others, old;
    sigfillset(&others);
    for (int s : wc_taken)
        sigdelset(&others, s);
    pthread_sigmask(SIG_BLOCK, &others, &old);
    /* A small stack with a guard page below: the thread only looks up the
     * id, logs a line and queues a message (tests/integration/stack_test.cc). */
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u << 10);
    pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    pthread_t t;
    int rc = pthread_create(&t, &attr, wc_signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        WC_LOG(0, 0, "%s: signal thread: %s", "wc_install_signal_handlers", strerror(rc));
        wc_fatal_shutdown();
    }
    pthread_detach(t);

    /* A mask inherited through exec (a service manager, a shell that blocks
     * them) would keep them from the main thread and from every thread it
     * creates. Unblocked only now that the handler is in place. */
    wc_take_shutdown_signals();
}

void wc_signals_main_loop_ended(void)
{
    if (wc_stop_pipe[0] < 0 || __atomic_load_n(&wc_stop_to_thread, __ATOMIC_ACQUIRE))
        return;
    evloopFdDel(0, wc_stop_pipe[0]);
    __atomic_store_n(&wc_stop_to_thread, 1, __ATOMIC_RELEASE);
    /* The thread reads the stop pipe too from its next round: end its
     * read for one, which also takes what came since the loop's last
     * pass. */
    wc_sig_note wake = {0, 0};
    ssize_t rc = write(wc_sig_pipe[1], &wake, sizeof wake);
    (void)rc;
}

void wc_fatal_shutdown(void)
{
    db_mgr_deinit();
    exit(1);
}
