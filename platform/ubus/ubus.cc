// SPDX-License-Identifier: MIT
// The bus connection on loop 0: connect, watch, lose, connect again; the
// calls made on it without waiting (events, plat_ubus_call).
//
// libubus is made for uloop; without it the connection is driven by hand:
// the socket is watched on loop 0 and ubus_handle_event() reads what came.
// Its synchronous calls wait in a poll() of their own, so only two are
// made, each once per connection and answered by ubusd itself: the HELLO
// of ubus_connect_ctx and ubus_add_object. Everything else (events, calls,
// answers) is sent and the loop goes on; the status comes back through the
// watched socket.
//
// Three things of libubus are kept away from the daemon:
// - uloop_init (inside ubus_connect_ctx) installs handlers for SIGINT,
//   SIGTERM and SIGCHLD and ignores SIGPIPE where the default is set: the
//   daemon's dispositions are put back after it. Its epoll and pipe stay,
//   unused, three descriptors for the life of the process.
// - libubus writes with sendmsg() without MSG_NOSIGNAL: a ubusd that died
//   would raise SIGPIPE on the main thread. Every call into libubus holds
//   SIGPIPE back and takes a SIGPIPE it raised (sigpipe_hold).
// - A failed ubus_reconnect leaves the closed descriptor's number in the
//   context; it is cleared before anything could close it again.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "platform/evloop.h"
#include "ubus/ubus.h"
#include "ubus/ubus_internal.h"

namespace {

// A bus that went away is looked for every second at most, as libubus's
// own auto-connect does (procd restarts ubusd at once); one never seen
// since the start, as on a system without ubus, every 30 s.
constexpr uint32_t BACKOFF_MIN_MS = 100;
constexpr uint32_t BACKOFF_MAX_MS = 1000;
constexpr uint32_t BACKOFF_NEVER_MS = 30000;
constexpr int CALLS_MAX = 32;  // open calls and events; ubusd answers each at once
constexpr int IDS_MAX = 4;     // object ids remembered per connection

// A call sent and not answered yet.
struct call_slot {
    ubus_request req;
    bool used;
    plat_ubus_done done;  // null for an event
    void *arg;
    char *reply;  // JSON of the last data message (malloc'd)
    char object[64];
};

struct conn_state {
    bool started;
    bool off;
    const char *path;  // null: libubus's default
    char path_buf[108];
    ubus_context ctx;
    bool up;          // connected, object added, socket watched
    bool lost;        // told by libubus, handled after its call returns
    uint64_t number;  // connections made so far
    int timer;        // pending connect timer, 0 none
    uint32_t backoff_ms;
    unsigned failing;  // attempts failed since the last connection
    int wakefd;
    pthread_t main_thread;
    struct {
        char name[64];
        uint32_t id;
    } ids[IDS_MAX];
};

conn_state C;
call_slot calls[CALLS_MAX];
blob_buf call_buf;  // arguments of the call being sent (loop 0)

const char *where() { return C.path ? C.path : "the default ubus socket"; }

bool on_main() { return C.started && pthread_equal(pthread_self(), C.main_thread); }

// SIGPIPE held back on this thread while libubus writes; one it raised is
// taken before the mask is put back (a SIGPIPE pending before stays).
class sigpipe_hold {
public:
    sigpipe_hold()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE);
    }
    ~sigpipe_hold()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE)) {
            const timespec zero = {0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_hold(const sigpipe_hold &) = delete;
    sigpipe_hold &operator=(const sigpipe_hold &) = delete;

private:
    sigset_t set_, old_;
    bool was_pending_;
};

// ubus_connect_ctx with the daemon's signal dispositions kept.
int connect_keeping_signals()
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE};
    struct sigaction saved[4];
    for (int i = 0; i < 4; i++)
        sigaction(sigs[i], nullptr, &saved[i]);
    int rc = ubus_connect_ctx(&C.ctx, C.path);
    for (int i = 0; i < 4; i++)
        sigaction(sigs[i], &saved[i], nullptr);
    return rc;
}

void connect_now();

void on_timer(void *)
{
    C.timer = 0;
    if (!C.up)
        connect_now();
}

void retry_later()
{
    if (C.timer > 0)
        return;
    int t = evloopTimerAdd(0, C.backoff_ms, 0, on_timer, nullptr);
    if (t < 0) {
        UB_LOG(0, "ubus: cannot arm the reconnect timer: %s; no bus object", strerror(errno));
        return;
    }
    C.timer = t;
    const uint32_t max = C.number ? BACKOFF_MAX_MS : BACKOFF_NEVER_MS;
    C.backoff_ms = C.backoff_ms * 2 > max ? max : C.backoff_ms * 2;
}

// Ends the connection: open calls end with UBUS_STATUS_TIMEOUT, the
// socket is closed.
void teardown()
{
    if (C.up)
        evloopFdDel(0, C.ctx.sock.fd);
    C.up = false;
    ub_events_accept(0);
    ubus_flush_requests(&C.ctx);
    ubus_shutdown(&C.ctx);
    C.ctx.sock.fd = -1;
    memset(C.ids, 0, sizeof C.ids);
}

void on_lost(ubus_context *) { C.lost = true; }

void on_fd(int, uint32_t, void *)
{
    sigpipe_hold hold;
    ubus_handle_event(&C.ctx);
    if (!C.lost)
        return;
    teardown();
    UB_LOG(1, "ubus: connection to %s lost; connecting again", where());
    C.failing = 1;  // that line says it: the attempts until it is back are detail
    C.backoff_ms = BACKOFF_MIN_MS;
    retry_later();
}

void on_wake(int fd, uint32_t, void *)
{
    uint64_t n;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
    sigpipe_hold hold;
    ub_object_answer();
    ub_events_send();
}

void connect_now()
{
    sigpipe_hold hold;
    C.lost = false;
    if (connect_keeping_signals() != 0) {
        C.ctx.sock.fd = -1;
        // The first failure says so; the attempts after it are detail.
        // (The level is worked out once: Dbgf reads its argument twice.)
        const int level = C.failing++ ? 3 : 1;
        UB_LOG(level, "ubus: %s not reachable; trying again every %u s at most", where(),
               (unsigned)(C.number ? BACKOFF_MAX_MS : BACKOFF_NEVER_MS) / 1000);
        retry_later();
        return;
    }
    C.ctx.connection_lost = on_lost;
    ub_object.id = 0;
    ub_object.type->id = 0;
    int rc = ubus_add_object(&C.ctx, &ub_object);
    if (rc == 0 && !C.lost && evloopFdAdd(0, C.ctx.sock.fd, EPOLLIN, on_fd, nullptr) == 0) {
        C.up = true;
        C.number++;
        C.backoff_ms = BACKOFF_MIN_MS;
        C.failing = 0;
        ub_events_accept(1);
        UB_LOG(1, "ubus: connected to %s, object %s added (id 0x%08x)", where(), ub_object.name,
               (unsigned)ub_object.id);
        ub_watchdog_connected();
        return;
    }
    const int level = C.failing++ ? 3 : 0;
    if (rc != 0)
        UB_LOG(level, "ubus: object %s not added on %s: %s; trying again", ub_object.name, where(),
               ubus_strerror(rc));
    else
        UB_LOG(0, "ubus: cannot watch the connection to %s: %s", where(),
               C.lost ? "lost at once" : strerror(errno));
    teardown();
    retry_later();
}

call_slot *take_slot()
{
    for (call_slot &s : calls)
        if (!s.used) {
            s = call_slot{};
            s.used = true;
            return &s;
        }
    return nullptr;
}

void forget_id(const char *name)
{
    for (auto &e : C.ids)
        if (strcmp(e.name, name) == 0)
            e = {};
}

void call_data(ubus_request *req, int, blob_attr *msg)
{
    call_slot *s = static_cast<call_slot *>(req->priv);
    free(s->reply);
    s->reply = msg ? blobmsg_format_json(msg, true) : nullptr;
}

void call_complete(ubus_request *req, int status)
{
    call_slot *s = static_cast<call_slot *>(req->priv);
    if (status == UBUS_STATUS_NOT_FOUND && s->object[0])
        forget_id(s->object);  // the object went and may come back under a new id
    if (s->done)
        s->done(s->arg, status, s->reply);
    else if (status != UBUS_STATUS_OK && status != UBUS_STATUS_TIMEOUT)
        UB_LOG(1, "ubus: event not sent: %s", ubus_strerror(status));
    free(s->reply);
    *s = call_slot{};
}

// Sends `msg` to method `method` of object `id` on a slot; the answer
// comes to call_complete.
int send_call(call_slot *s, uint32_t id, const char *method, blob_attr *msg)
{
    if (ubus_invoke_async(&C.ctx, id, method, msg, &s->req) != 0) {
        *s = call_slot{};
        return -1;
    }
    s->req.data_cb = call_data;
    s->req.complete_cb = call_complete;
    s->req.priv = s;
    ubus_complete_request_async(&C.ctx, &s->req);
    return 0;
}

// The id of object `name` on this connection: asked of ubusd once (it
// answers a lookup itself), then remembered.
int lookup(const char *name, uint32_t *id)
{
    for (const auto &e : C.ids)
        if (e.name[0] && strcmp(e.name, name) == 0) {
            *id = e.id;
            return 0;
        }
    int rc = ubus_lookup_id(&C.ctx, name, id);
    if (rc != 0) {
        UB_LOG(2, "ubus: no object %s on the bus: %s", name, ubus_strerror(rc));
        return -1;
    }
    for (auto &e : C.ids)
        if (!e.name[0]) {
            snprintf(e.name, sizeof e.name, "%s", name);
            e.id = *id;
            break;
        }
    return 0;
}

}  // namespace

ubus_context *ub_ctx(void) { return C.up ? &C.ctx : nullptr; }

bool ub_off(void) { return C.off; }

uint64_t ub_conn_number(void) { return C.number; }

void ub_wake(void)
{
    if (C.wakefd < 0)
        return;
    uint64_t one = 1;
    while (write(C.wakefd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int ub_send_event(const char *type, blob_attr *data)
{
    if (!C.up)
        return -1;
    call_slot *s = take_slot();
    if (!s)
        return -1;
    blob_buf_init(&call_buf, 0);
    blobmsg_add_string(&call_buf, "id", type);
    blobmsg_add_field(&call_buf, BLOBMSG_TYPE_TABLE, "data", blob_data(data), blob_len(data));
    return send_call(s, UBUS_SYSTEM_OBJECT_EVENT, "send", call_buf.head);
}

extern "C" {

void plat_ubus_start(void)
{
    if (C.started)
        return;
    C.started = true;
    C.main_thread = pthread_self();
    C.ctx.sock.fd = -1;
    C.wakefd = -1;
    const char *v = getenv("WCR_UBUS_SOCKET");
    if (v && strcmp(v, "off") == 0) {
        C.off = true;
        UB_LOG(1, "ubus: WCR_UBUS_SOCKET=off, no bus object");
        return;
    }
    if (v && *v) {
        if (v[0] != '/' || strlen(v) >= sizeof C.path_buf) {
            C.off = true;
            UB_LOG(0,
                   "ubus: WCR_UBUS_SOCKET='%s' is not an absolute path of at most %zu bytes; "
                   "no bus object",
                   v, sizeof C.path_buf - 1);
            return;
        }
        memcpy(C.path_buf, v, strlen(v) + 1);
        C.path = C.path_buf;
    }
    C.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (C.wakefd < 0 || evloopFdAdd(0, C.wakefd, EPOLLIN, on_wake, nullptr) != 0) {
        UB_LOG(0, "ubus: cannot set up the wake-up of the main loop: %s; no bus object",
               strerror(errno));
        if (C.wakefd >= 0)
            close(C.wakefd);
        C.wakefd = -1;
        C.off = true;
        return;
    }
    ub_events_start();
    C.backoff_ms = BACKOFF_MIN_MS;
    UB_LOG(2, "ubus: connecting to %s", where());
    connect_now();
}

int plat_ubus_connected(void) { return on_main() && C.up; }

int plat_ubus_call(const char *object, const char *method, const char *args_json,
                   plat_ubus_done done, void *arg)
{
    if (!on_main() || !C.up || !object || !method || strlen(object) >= sizeof calls[0].object)
        return -1;
    sigpipe_hold hold;
    uint32_t id;
    if (lookup(object, &id) != 0)
        return -1;
    blob_buf_init(&call_buf, 0);
    if (args_json && !blobmsg_add_json_from_string(&call_buf, args_json)) {
        UB_LOG(0, "ubus: call of %s %s: the arguments are not a JSON object", object, method);
        return -1;
    }
    call_slot *s = take_slot();
    if (!s) {
        UB_LOG(1, "ubus: call of %s %s not sent: %d calls are open", object, method, CALLS_MAX);
        return -1;
    }
    s->done = done;
    s->arg = arg;
    snprintf(s->object, sizeof s->object, "%s", object);
    return send_call(s, id, method, call_buf.head);
}

}  // extern "C"
