// SPDX-License-Identifier: MIT
// procd's watchdog of the daemon's instance, fed over the bus connection.
//
// For an instance started with "procd_set_param watchdog MODE TIMEOUT"
// procd arms a timer of TIMEOUT seconds and restarts the instance when it
// runs out. "service watchdog" with the service's and the instance's name
// arms it again and answers with the instance's mode and time-out (given a
// mode or a time-out, the call would change them and procd would stop
// taking them from the init script: the feed sends neither). procd puts
// nothing of this in the instance's environment, so the init script names
// the instance in WCR_PROCD_INSTANCE=SERVICE/INSTANCE, and the time-out is
// read from every answer. The feeds come every half of it from loop 0, as
// the systemd watchdog's pings do, and are held back while a loop does not
// answer (plat_liveness_ok): procd's time-out then restarts a daemon with a
// stuck service. When every loop answers again a feed goes at once, so a
// loop that came back does not lose the daemon to the feed it missed.
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "platform/evloop.h"
#include "platform/liveness.h"
#include "ubus/ubus.h"
#include "ubus/ubus_internal.h"

namespace {

// Until procd has told its time-out: half of the shortest it takes (1 s).
constexpr uint32_t FIRST_MS = 500;
constexpr uint32_t MAX_MS = 12u * 3600u * 1000u;
constexpr size_t NAME_MAX_LEN = 63;  // of the service and of the instance

struct feed_state {
    bool on;         // WCR_PROCD_INSTANCE names an instance
    bool unwatched;  // procd answered mode 0: no time-out to feed
    bool open;       // a feed not answered yet
    bool failing;    // the last feed did not get through (said once)
    int timer;       // 0: none
    uint32_t period_ms;
    uint32_t timeout_s;              // procd's, as last said; 0: not yet
    char who[2 * NAME_MAX_LEN + 2];  // SERVICE/INSTANCE, for the lines
    char args[2 * NAME_MAX_LEN + 32];
};

feed_state F;
blob_buf answer_buf;

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// SERVICE/INSTANCE, each of 1..63 name characters (an init script's file
// name and procd_open_instance's word): nothing to escape in the JSON.
bool parse_instance(const char *v)
{
    const char *slash = strchr(v, '/');
    if (!slash)
        return false;
    size_t ns = (size_t)(slash - v), ni = strlen(slash + 1);
    if (ns == 0 || ns > NAME_MAX_LEN || ni == 0 || ni > NAME_MAX_LEN)
        return false;
    for (const char *p = v; *p; ++p)
        if (p != slash && !name_char(*p))
            return false;
    snprintf(F.who, sizeof F.who, "%s", v);
    snprintf(F.args, sizeof F.args, "{\"name\":\"%.*s\",\"instance\":\"%s\"}", (int)ns, v,
             slash + 1);
    return true;
}

void feed();

void on_tick(void *) { feed(); }

void arm(uint32_t ms)
{
    if (F.timer > 0)
        evloopTimerDel(0, F.timer);
    F.timer = evloopTimerAdd(0, ms, ms, on_tick, nullptr);
    if (F.timer < 0) {
        F.timer = 0;
        F.on = false;
        UB_LOG(0, "procd watchdog: no timer on loop 0; %s is not fed", F.who);
        return;
    }
    F.period_ms = ms;
}

// A feed that did not get through: the first of a run is said at level 0.
void refused(const char *why)
{
    const int level = F.failing ? 3 : 0;
    UB_LOG(level, "procd watchdog: %s not fed: %s", F.who, why);
    F.failing = true;
}

void on_answer(void *, int status, const char *reply)
{
    F.open = false;
    if (!F.on)
        return;
    if (status != UBUS_STATUS_OK) {
        refused(ubus_strerror(status));
        return;
    }
    enum { MODE, TIMEOUT, N };
    static const blobmsg_policy policy[N] = {{"mode", BLOBMSG_TYPE_INT32},
                                             {"timeout", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[N] = {};
    blob_buf_init(&answer_buf, 0);
    if (reply && blobmsg_add_json_from_string(&answer_buf, reply))
        blobmsg_parse(policy, N, tb, blob_data(answer_buf.head), blob_len(answer_buf.head));
    if (!tb[MODE] || !tb[TIMEOUT]) {
        refused("procd's answer has no mode and time-out");
        return;
    }
    if (F.failing) {
        UB_LOG(1, "procd watchdog: %s fed again", F.who);
        F.failing = false;
    }
    const uint32_t mode = blobmsg_get_u32(tb[MODE]), timeout = blobmsg_get_u32(tb[TIMEOUT]);
    if (mode == 0) {
        // Asked again on the next connection (procd restarts the instance
        // when its init script's watchdog changes).
        UB_LOG(1, "procd watchdog: procd watches no time-out for %s (mode 0); not fed", F.who);
        F.unwatched = true;
        if (F.timer > 0)
            evloopTimerDel(0, F.timer);
        F.timer = 0;
        F.period_ms = 0;
        F.timeout_s = 0;
        return;
    }
    const uint64_t half = (uint64_t)timeout * 500u;
    const uint32_t ms = half == 0 ? FIRST_MS : half > MAX_MS ? MAX_MS : (uint32_t)half;
    if (ms != F.period_ms)
        arm(ms);
    if (timeout != F.timeout_s) {
        F.timeout_s = timeout;
        UB_LOG(1, "procd watchdog: %s has a time-out of %u s; fed every %u ms", F.who,
               (unsigned)timeout, (unsigned)ms);
    }
    UB_LOG(3, "procd watchdog: %s fed", F.who);
}

void feed()
{
    if (!F.on || F.unwatched)
        return;
    if (F.open) {
        UB_LOG(3, "procd watchdog: the last feed of %s is not answered yet", F.who);
        return;
    }
    if (!plat_liveness_ok()) {
        UB_LOG(3, "procd watchdog: feed of %s held back: a loop does not answer", F.who);
        return;
    }
    if (!plat_ubus_connected()) {
        refused("no bus connection");
        return;
    }
    if (plat_ubus_call("service", "watchdog", F.args, on_answer, nullptr) != 0) {
        refused("the call was not sent (no object \"service\" of procd on the bus?)");
        return;
    }
    F.open = true;
}

}  // namespace

void ub_watchdog_connected(void)
{
    if (!F.on)
        return;
    F.unwatched = false;
    if (F.timer == 0)
        arm(FIRST_MS);
    feed();
}

extern "C" {

void plat_ubus_watchdog_start(void)
{
    const char *v = getenv("WCR_PROCD_INSTANCE");
    if (!v || F.on)
        return;
    if (!parse_instance(v)) {
        UB_LOG(0,
               "procd watchdog: WCR_PROCD_INSTANCE \"%.*s\" is not SERVICE/INSTANCE (letters, "
               "digits, '.', '_', '-', at most %zu each); not fed",
               2 * (int)NAME_MAX_LEN, v, NAME_MAX_LEN);
        return;
    }
    if (ub_off()) {
        UB_LOG(0, "procd watchdog: no bus connection (WCR_UBUS_SOCKET); %s is not fed", F.who);
        return;
    }
    F.on = true;
    UB_LOG(1, "procd watchdog: feeding %s through \"service watchdog\"", F.who);
    arm(FIRST_MS);
    feed();
}

void plat_ubus_watchdog_feed(void) { feed(); }

}  // extern "C"
