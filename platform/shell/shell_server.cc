// cshInit: the listening socket on 127.0.0.1, the accepting thread, one
// thread per session (bounded), the peer check.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/cmd.h"
#include "shell/shell_log.h"
#include "shell/shell_peer.h"
#include "shell/shell_session.h"

namespace {

constexpr int SESSIONS_MAX = 16;
constexpr int IDLE_DEFAULT_S = 300;
constexpr int IDLE_MAX_S = 86400;
constexpr int SEND_TIMEOUT_S = 10;          // an operator who stops reading stalls a handler this long
// The accepting and session threads' stacks, with a guard page below: the
// deepest path, restart all from a session, touches about 20 KiB
// (tests/integration/stack_test.cc).
constexpr size_t SESSION_STACK = 256u << 10;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int serving;            // cshInit succeeded (under lock)
int listen_fd = -1;
int spare_fd = -1;      // kept open so that accept can shed a connection when fds run out
int bound_port;         // read by cshPort from any thread
int idle_ms = -1;
int active;             // sessions running (under lock)
unsigned sessions_seen; // (under lock)

// Faults raised by the code itself stay deliverable, and so do the
// daemon's shutdown signals: one aimed at a shell thread (tgkill) would
// otherwise stay pending for ever. The daemon's handler only hands them on.
void block_signals(sigset_t *old)
{
    sigset_t set;
    sigfillset(&set);
    static const int taken[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGABRT,
                                SIGINT,  SIGTERM, SIGQUIT, SIGTRAP};
    for (int sig : taken)
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

int read_idle_setting()
{
    const char *v = getenv("WCR_SHELL_IDLE_S");
    if (!v || !*v)
        return IDLE_DEFAULT_S * 1000;
    char *end;
    errno = 0;
    long s = strtol(v, &end, 10);
    if (errno || *end || s < 0 || s > IDLE_MAX_S) {
        Dbgf(sh_log(), 0, 0, "shell: WCR_SHELL_IDLE_S='%s' is not 0..%d seconds; using %d\n", v,
             IDLE_MAX_S, IDLE_DEFAULT_S);
        return IDLE_DEFAULT_S * 1000;
    }
    return s == 0 ? -1 : (int)s * 1000;
}

// Says why and ends the connection. The peer's unread bytes are drained
// first so that the close does not turn into a reset that could destroy
// the line.
void say_refusal(int fd, const char *line)
{
    send(fd, line, strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char junk[512];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

void refuse(int fd, const char *line)
{
    say_refusal(fd, line);
    close(fd);
}

// Ends a session thread: the place is free before the peer sees the end,
// so a client that waits for the close may count on it.
void *session_end(int fd)
{
    pthread_mutex_lock(&lock);
    active--;
    pthread_mutex_unlock(&lock);
    close(fd);
    return nullptr;
}

struct session_start {
    int fd;
    unsigned number;
};

void *session_main(void *arg)
{
    session_start start = *static_cast<session_start *>(arg);
    free(arg);
    int fd = start.fd;

    uid_t uid = 0;
    char why[160];
    if (sh_peer_uid(fd, &uid, why, sizeof why) != 0) {
        Dbgf(sh_log(), 0, 0, "shell: session %u refused: cannot tell who connects (%s)\n",
             start.number, why);
        say_refusal(fd, "refused: cannot tell who is connecting; the shell serves only root and the daemon's user\n");
        return session_end(fd);
    }
    if (uid != 0 && uid != geteuid()) {
        Dbgf(sh_log(), 0, 0, "shell: session %u refused: peer uid %u is neither root nor %u\n",
             start.number, (unsigned)uid, (unsigned)geteuid());
        char line[160];
        snprintf(line, sizeof line,
                 "refused: uid %u may not use this shell (only root and uid %u)\n", (unsigned)uid,
                 (unsigned)geteuid());
        say_refusal(fd, line);
        return session_end(fd);
    }
    sh_session *s = static_cast<sh_session *>(malloc(sizeof(sh_session)));
    if (!s) {
        Dbgf(sh_log(), 0, 0, "shell: session %u: out of memory\n", start.number);
        say_refusal(fd, "refused: the shell is out of memory\n");
        return session_end(fd);
    }
    Dbgf(sh_log(), 0, 1, "shell: session %u opened (uid %u)\n", start.number, (unsigned)uid);
    sh_session_init(s, fd, start.number, __atomic_load_n(&idle_ms, __ATOMIC_RELAXED));
    sh_session_run(s);
    Dbgf(sh_log(), 0, 1, "shell: session %u closed\n", start.number);
    s->magic = 0;
    free(s);
    return session_end(fd);
}

void start_session(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{SEND_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    pthread_mutex_lock(&lock);
    if (active >= SESSIONS_MAX) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 1, "shell: %d sessions open, new connection turned away\n", SESSIONS_MAX);
        refuse(fd, "busy: the shell already serves 16 sessions, try again later\n");
        return;
    }
    active++;
    unsigned number = ++sessions_seen;
    pthread_mutex_unlock(&lock);

    session_start *start = static_cast<session_start *>(malloc(sizeof(session_start)));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, SESSION_STACK);
    pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    pthread_t t;
    int err = ENOMEM;
    if (start) {
        *start = session_start{fd, number};
        err = pthread_create(&t, &attr, session_main, start);
    }
    pthread_attr_destroy(&attr);
    if (err != 0) {
        free(start);
        pthread_mutex_lock(&lock);
        active--;
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cannot start a session thread: %s\n", strerror(err));
        refuse(fd, "busy: the shell cannot start a session now, try again later\n");
    }
}

void *accept_main(void *)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            start_session(fd);
            continue;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO)
            continue;
        if ((err == EMFILE || err == ENFILE) && spare_fd >= 0) {
            // Out of descriptors: give the spare one up to take the
            // connection off the queue and close it, then keep it again.
            close(spare_fd);
            fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                refuse(fd, "busy: the daemon is out of file descriptors\n");
            spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            Dbgf(sh_log(), 0, 0, "shell: accept: %s; connection turned away\n", strerror(err));
            continue;
        }
        Dbgf(sh_log(), 0, 0, "shell: accept failed: %s; the shell stops serving\n", strerror(err));
        return nullptr;
    }
}

} // namespace

extern "C" {

int cshInit(int port)
{
    if (port < 0 || port > 65535) {
        Dbgf(sh_log(), 0, 0, "shell: cshInit: port %d is out of range\n", port);
        return -1;
    }
    pthread_mutex_lock(&lock);
    if (serving) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cshInit(%d): the shell already serves port %d\n", port,
             __atomic_load_n(&bound_port, __ATOMIC_RELAXED));
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cshInit: socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // never reachable from the network
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int err = errno;
        close(fd);
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cannot serve 127.0.0.1:%d: %s\n", port, strerror(err));
        return -1;
    }
    listen_fd = fd;
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    __atomic_store_n(&idle_ms, read_idle_setting(), __ATOMIC_RELAXED);

    sigset_t old;
    block_signals(&old);   // inherited by the accepting thread and the sessions it starts
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, SESSION_STACK);
    pthread_attr_setguardsize(&attr, (size_t)sysconf(_SC_PAGESIZE));
    pthread_t t;
    int err = pthread_create(&t, &attr, accept_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        close(fd);
        listen_fd = -1;
        if (spare_fd >= 0)
            close(spare_fd);
        spare_fd = -1;
        pthread_mutex_unlock(&lock);
        Dbgf(sh_log(), 0, 0, "shell: cannot start the accepting thread: %s\n", strerror(err));
        return -1;
    }
    serving = 1;
    __atomic_store_n(&bound_port, (int)ntohs(a.sin_port), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&lock);
    Dbgf(sh_log(), 0, 1, "shell: serving 127.0.0.1:%d\n", (int)ntohs(a.sin_port));
    return 0;
}

int cshPort(void)
{
    return __atomic_load_n(&bound_port, __ATOMIC_ACQUIRE);
}

} // extern "C"
