// SPDX-License-Identifier: MIT
// The events "wlcoord.service" and "wlcoord.driver" (docs/ubus.md).
//
//   wlcoord.service {"id", "name", "state", "reason"?}
//     created      a thread took service id 1..5 (its first platform call)
//     initialised  bit id of init_done was set (set-up or reinit complete,
//                  or the daemon preset it: the built-in ERP body)
//     exited       the thread ended after its set-up had completed
//     failed       the thread ended before its set-up completed ("reason":
//                  the service's last failure, as "services show" gives
//                  it), or its reinit failed
//   wlcoord.driver {"state", "wiphys"}
//     lost         bit 0 of init_done (the driver handshake) was cleared
//                  with no wiphy left: the driver went away or removed its
//                  last radio
//     back         the handshake completed again after a loss
//   "wiphys" is the number of wiphys in the radio table at that moment.
//
// The hooks run on whatever thread learns the change, under locks of their
// own callers: they only queue (a short mutex, a bounded ring) and wake
// loop 0, which sends. While there is no connection nothing is queued.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "runtime/gen.h"
#include "ubus/ubus.h"
#include "ubus/ubus_internal.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

namespace {

constexpr int QUEUE_MAX = 64;

enum ev_kind : uint8_t { EV_SERVICE, EV_DRIVER };
enum ev_state : uint8_t { CREATED, INITIALISED, EXITED, FAILED, LOST, BACK };
const char *const state_names[] = {"created", "initialised", "exited", "failed", "lost", "back"};

struct ev_item {
    ev_kind kind;
    ev_state state;
    uint8_t id;
    int32_t rc;  // of a failed reinit, 0 otherwise
    int32_t wiphys;
};

pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
ev_item queue[QUEUE_MAX];  // under mu
int head, count;           // under mu
unsigned long dropped;     // under mu: since the last report
bool accepting;            // under mu
bool driver_lost;          // under mu: "lost" was seen and no "back" yet

// Generation whose set-up completed, per service id (atomic).
uint64_t ready_token[WC_MAX_SERVICES];

void push(ev_item e)
{
    pthread_mutex_lock(&mu);
    bool queued = accepting && count < QUEUE_MAX;
    if (queued)
        queue[(head + count++) % QUEUE_MAX] = e;
    else if (accepting)
        dropped++;
    pthread_mutex_unlock(&mu);
    if (queued)
        ub_wake();
}

void push_service(int id, ev_state st, int rc = 0)
{
    if (id >= 1 && id < WC_MAX_SERVICES)
        push(ev_item{EV_SERVICE, st, (uint8_t)id, rc, 0});
}

void thread_end(int id, uint64_t token)
{
    if (id < 1 || id >= WC_MAX_SERVICES)
        return;
    bool ready = __atomic_load_n(&ready_token[id], __ATOMIC_ACQUIRE) == token;
    push_service(id, ready ? EXITED : FAILED);
}

int32_t wiphys_now() { return __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE); }

// Name and last failure of service `id` as "services show" gives them
// (empty when it cannot tell).
void service_row(int id, char *name, size_t name_cap, char *failure, size_t failure_cap)
{
    static blob_buf show;  // loop 0
    char why[256];
    name[0] = failure[0] = '\0';
    if (ub_run_json("services show", &show, why, sizeof why) != UBUS_STATUS_OK)
        return;
    enum { ID, NAME, FAILURE, N };
    static const blobmsg_policy row[N] = {{"id", BLOBMSG_TYPE_INT32},
                                          {"name", BLOBMSG_TYPE_STRING},
                                          {"last_failure", BLOBMSG_TYPE_STRING}};
    blob_attr *cur, *svc;
    size_t rem, rem2;
    blob_for_each_attr(cur, show.head, rem)
    {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY || strcmp(blobmsg_name(cur), "services") != 0)
            continue;
        blobmsg_for_each_attr(svc, cur, rem2)
        {
            blob_attr *tb[N];
            blobmsg_parse(row, N, tb, blobmsg_data(svc), blobmsg_data_len(svc));
            if (!tb[ID] || (int)blobmsg_get_u32(tb[ID]) != id)
                continue;
            if (tb[NAME])
                snprintf(name, name_cap, "%s", blobmsg_get_string(tb[NAME]));
            if (tb[FAILURE])
                snprintf(failure, failure_cap, "%s", blobmsg_get_string(tb[FAILURE]));
        }
    }
}

blob_buf data_buf;  // loop 0

bool send_one(const ev_item &e)
{
    blob_buf_init(&data_buf, 0);
    if (e.kind == EV_DRIVER) {
        blobmsg_add_string(&data_buf, "state", state_names[e.state]);
        blobmsg_add_u32(&data_buf, "wiphys", (uint32_t)e.wiphys);
        return ub_send_event("wlcoord.driver", data_buf.head) == 0;
    }
    // The name as the status gives it (the daemon's own, not the
    // platform's), and the failure as "services show" tells it.
    char name[32], reason[256];
    service_row(e.id, name, sizeof name, reason, sizeof reason);
    if (e.state == FAILED && e.rc != 0)
        snprintf(reason, sizeof reason, "reinit failed (%d)", (int)e.rc);
    else if (e.state != FAILED)
        reason[0] = '\0';
    blobmsg_add_u32(&data_buf, "id", e.id);
    blobmsg_add_string(&data_buf, "name", name);
    blobmsg_add_string(&data_buf, "state", state_names[e.state]);
    if (reason[0])
        blobmsg_add_string(&data_buf, "reason", reason);
    return ub_send_event("wlcoord.service", data_buf.head) == 0;
}

}  // namespace

void ub_events_start(void) { gen_on_thread_exit(thread_end); }

void ub_events_accept(int up)
{
    pthread_mutex_lock(&mu);
    accepting = up != 0;
    if (!accepting)
        head = count = 0;
    dropped = 0;
    pthread_mutex_unlock(&mu);
}

void ub_events_send(void)
{
    unsigned long lost = 0;
    for (;;) {
        pthread_mutex_lock(&mu);
        bool any = count > 0;
        ev_item e{};
        if (any) {
            e = queue[head];
            head = (head + 1) % QUEUE_MAX;
            count--;
        }
        if (!any) {
            lost = dropped;
            dropped = 0;
        }
        pthread_mutex_unlock(&mu);
        if (!any)
            break;
        if (!send_one(e))
            lost++;
    }
    if (lost)
        UB_LOG(1, "ubus: %lu events dropped (the queue or ubusd fell behind)", lost);
}

extern "C" {

void plat_ubus_thread_began(int id) { push_service(id, CREATED); }

void plat_ubus_loop_ready(int id)
{
    if (id >= 1 && id < WC_MAX_SERVICES)
        __atomic_store_n(&ready_token[id], gen_thread_token(), __ATOMIC_RELEASE);
}

void plat_ubus_reinit_failed(int id, int rc) { push_service(id, FAILED, rc ? rc : -1); }

void plat_ubus_init_done(uint16_t before, uint16_t after)
{
    uint16_t set = (uint16_t)(after & ~before);
    for (int id = 1; id < WC_MAX_SERVICES; id++)
        if (set & (1u << id))
            push_service(id, INITIALISED);
    if (!((before ^ after) & 1u))
        return;
    // Whether this change begins or ends a loss is decided under the lock, so
    // that two threads changing bit 0 at once tell one loss and one return.
    pthread_mutex_lock(&mu);
    int32_t wiphys = wiphys_now();
    ev_state st = LOST;
    bool tell = false;
    if (!(after & 1u) && wiphys == 0 && !driver_lost) {
        driver_lost = tell = true;
    } else if ((after & 1u) && driver_lost) {
        driver_lost = false;
        st = BACK;
        tell = true;
    }
    pthread_mutex_unlock(&mu);
    if (tell)
        push(ev_item{EV_DRIVER, st, 0, 0, wiphys});
}

}  // extern "C"
