// SPDX-License-Identifier: MIT
// Wi-Fi interface library: the simulated link, spoken by wlcoord-drvsim.
//
// The driver listens on the abstract Unix socket "\0wlcoord-drv/<ifname>"
// (SOCK_SEQPACKET: one packet per frame, boundaries kept, nothing dropped:
// a sender that outruns the reader waits, it is never silently cut). The
// link connects from loop 0, checks that the peer runs as root or as our
// own user, says HELLO and waits for the driver's HELLO_ACK, which sets bit
// 0 of init_done. Reports of the driver go to the radio table through the
// links' one writer (radios.h), with the radio lock held for writing. When
// the driver goes away every wiphy it had is removed (the last removal
// starts the deinitialise cycle of the daemon) and the link reconnects with
// back-off.
//
// After the first handshake of a connection the driver announces its whole
// state. The connection delivers every report in order, so a later
// handshake (wlanif_reset_handshake: a restart, the end of a deinitialise
// cycle) says SYNCED when the table holds every report since then, and the
// driver announces nothing again: what changes meanwhile comes as reports,
// as always. A report the link could not use (malformed, or refused by the
// table) makes the next handshake ask for the whole state again.
//
// Handshake states:
//   WANT  a HELLO is to be sent as soon as the link is up
//   SENT  HELLO number `seq` sent; only its ACK counts
//   DONE  handshake complete, bit 0 set
//   HELD  the last wiphy went away: the daemon's deinitialise cycle runs,
//         and no new handshake is made before it ends with
//         wlanif_reset_handshake (a driver that came back at once would
//         otherwise set bit 0 while the cycle waits for init_done to empty)
//
// Thread safety: the link's callbacks and its send run on the main thread;
// its reset_handshake and describe may come from any thread (the
// operator's restart and the radio menu run on shell threads). link_mu
// guards the link state; the radio lock is taken inside it, never the
// other way round.
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "runtime/dbg_limited.h"
#include "runtime/internal.h"
#include "wlanif/frame.h"
#include "wlanif/link.h"
#include "wlanif/radios.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"
#include "lazy_table.h"

#define WL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)
// What the driver's peer sends can make these at will: limited on every
// sink, the count told (dbg_limited.h).
#define WL_LOG_INPUT(level, ...) DbgfLimited(wcs.dbg, 0, (level), __VA_ARGS__)

namespace {

constexpr uint32_t BACKOFF_MIN_MS = 100;
constexpr uint32_t BACKOFF_MAX_MS = 30000;
// Frames handled per wake-up, so that a flood of reports cannot keep the
// main loop from its messages; the socket stays readable and the loop
// comes back to it.
constexpr int FRAMES_PER_WAKE = 256;
// Receive buffer asked for: a burst of reports waits in the kernel rather
// than in the driver.
constexpr int RCVBUF_BYTES = 4 * 1024 * 1024;
constexpr int SNDBUF_BYTES = 1024 * 1024;
constexpr const char SOCK_PREFIX[] = "wlcoord-drv/";

enum hs_state { HS_WANT, HS_SENT, HS_DONE, HS_HELD };

struct sim_link {
    int fd;  // -1 while not connected
    hs_state hs;
    uint32_t seq;     // of the last HELLO sent
    uint32_t tx_seq;  // of the last PAYLOAD sent
    uint32_t backoff_ms;
    int timer;    // pending reconnect timer, 0 when none
    int failing;  // connect attempts failed since the last success
    // The table holds every report of this connection since the driver's
    // last whole announcement; and whether the HELLO in flight said so.
    int in_sync;
    int hello_synced;
    sockaddr_un addr;
    socklen_t addrlen;
};

pthread_mutex_t link_mu = PTHREAD_MUTEX_INITIALIZER;
sim_link link = {-1, HS_WANT, 0, 0, BACKOFF_MIN_MS, 0, 0, 0, 0, {}, 0};

// Receive buffer of the main thread (one byte more than a frame may hold,
// so that an oversized packet shows as truncated).
PLAT_LAZY_TABLE alignas(8) uint8_t rx_buf[WCDL_MAX_FRAME + 1];

// Counters (read by tests through the log lines that carry them).
uint64_t n_sent, n_drop_nolink, n_drop_busy, n_drop_bad, n_bad_frames, n_queued;

// Payloads that found the socket full wait here, in order, and go out when
// it is writable again: a driver that keeps up on average loses nothing to
// a burst. Bounded in count and bytes; past the bound a payload is dropped.
// Main thread only (under link_mu).
constexpr int TXQ_MAX = 512;
constexpr size_t TXQ_BYTES = 4u * 1024u * 1024u;
struct txq_entry {
    uint8_t *frame;  // malloc'd PAYLOAD message
    uint32_t len;
};
struct txq_state {
    txq_entry e[TXQ_MAX];
    int head, count;
    size_t bytes;
    uint64_t burst_drops;  // dropped since the queue was last empty
} txq PLAT_LAZY_TABLE;

void txq_clear()
{
    while (txq.count > 0) {
        free(txq.e[txq.head].frame);
        txq.head = (txq.head + 1) % TXQ_MAX;
        txq.count--;
    }
    txq.head = 0;
    txq.bytes = 0;
}

uint64_t count(uint64_t *c) { return __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }

void link_connect();
void link_on_fd(int fd, uint32_t events, void *arg);

void link_on_timer(void *)
{
    pthread_mutex_lock(&link_mu);
    link.timer = 0;
    if (link.fd < 0)
        link_connect();
    pthread_mutex_unlock(&link_mu);
}

// Schedules the next connect attempt and doubles the back-off. The timer
// is the main loop's own: a new handshake asked for on another thread (a
// shell session's restart, the reload thread) must not leave it to that
// thread, whose end would remove it and leave link.timer set for good.
void link_retry_later()
{
    if (link.timer > 0)
        return;
    int t = evloop_runner_timer_add(0, link.backoff_ms, link_on_timer, nullptr);
    if (t < 0) {
        WL_LOG(0, "wlanif: cannot arm the reconnect timer: %s", strerror(errno));
        return;
    }
    link.timer = t;
    link.backoff_ms = link.backoff_ms >= BACKOFF_MAX_MS / 2 ? BACKOFF_MAX_MS : link.backoff_ms * 2;
}

int send_frame(const wcdl_buf *w)
{
    ssize_t n = send(link.fd, w->b, w->len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == (ssize_t)w->len ? 0 : -1;
}

// A report of the driver the table does not hold now.
void report_lost() { link.in_sync = 0; }

void send_hello()
{
    uint8_t buf[64];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    uint32_t seq = ++link.seq;
    wcdl_begin(&w, WCDL_HELLO, seq);
    wcdl_put_u32(&w, WCDL_A_VERSION, WCDL_VERSION);
    if (link.in_sync)
        wcdl_put_u32(&w, WCDL_A_SYNCED, 1);
    wcdl_end(&w);
    if (send_frame(&w) < 0) {
        // Tried again with the next frame from the driver.
        WL_LOG(0, "wlanif: HELLO to the driver failed: %s", strerror(errno));
        link.hs = HS_WANT;
        return;
    }
    link.hs = HS_SENT;
    link.hello_synced = link.in_sync;
    WL_LOG(2, "wlanif: HELLO %u sent to the driver (%s)", seq,
           link.in_sync ? "table in sync" : "its whole state asked for");
}

// The deinitialise cycle started by a removal holds the handshake.
void hold_if_emptied()
{
    if (wlr_take_emptied())
        link.hs = HS_HELD;
}

void link_lost(const char *why)
{
    WL_LOG(1, "wlanif: driver link lost: %s", why);
    evloopFdDel(0, link.fd);
    close(link.fd);
    link.fd = -1;
    if (txq.count > 0) {
        WL_LOG(1, "wlanif: %d queued payloads dropped with the link", txq.count);
        __atomic_add_fetch(&n_drop_nolink, (uint64_t)txq.count, __ATOMIC_RELAXED);
    }
    txq_clear();
    txq.burst_drops = 0;
    if (link.hs != HS_HELD)
        link.hs = HS_WANT;
    wl_radio_wrlock();
    wlr_wiphy_del_all();
    hold_if_emptied();
    wl_radio_wrunlock();
    // Without a driver there is no handshake, whether or not it had radios.
    wc_init_done_clear(0);
    link_retry_later();
}

int peer_allowed(int fd)
{
    ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0) {
        WL_LOG(0, "wlanif: cannot read the driver's credentials: %s", strerror(errno));
        return 0;
    }
    if (cr.uid != 0 && cr.uid != geteuid()) {
        WL_LOG(0, "wlanif: driver peer pid %d uid %u refused (not root, not uid %u)", (int)cr.pid,
               (unsigned)cr.uid, (unsigned)geteuid());
        return 0;
    }
    return 1;
}

void link_connect()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        WL_LOG(0, "wlanif: socket: %s", strerror(errno));
        link_retry_later();
        return;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&link.addr), link.addrlen) < 0) {
        int e = errno;
        close(fd);
        // The first failure of a series is worth a line; the retries are
        // detail.
        WL_LOG(link.failing++ ? 3 : 1, "wlanif: driver %s not reachable (%s), retry in %u ms",
               link.addr.sun_path + 1, strerror(e), (unsigned)link.backoff_ms);
        link_retry_later();
        return;
    }
    if (!peer_allowed(fd)) {
        close(fd);
        link_retry_later();
        return;
    }
    int sz = RCVBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sz = SNDBUF_BYTES;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    if (evloopFdAdd(0, fd, EPOLLIN, link_on_fd, nullptr) < 0) {
        WL_LOG(0, "wlanif: cannot watch the driver link: %s", strerror(errno));
        close(fd);
        link_retry_later();
        return;
    }
    link.fd = fd;
    link.failing = 0;
    link.in_sync = 0;  // a new connection: the driver's state is not known
    WL_LOG(1, "wlanif: connected to driver %s", link.addr.sun_path + 1);
    if (link.hs != HS_HELD)
        send_hello();
}

// ---- reports of the driver ----

void on_hello_ack(const wcdl_msg &m)
{
    if (link.hs != HS_SENT || m.seq != link.seq) {
        WL_LOG(2, "wlanif: HELLO_ACK %u ignored (expected %u)", m.seq,
               link.hs == HS_SENT ? link.seq : 0u);
        return;
    }
    if (m.version != WCDL_VERSION) {
        WL_LOG(0, "wlanif: driver speaks version %u, not %u: handshake refused", m.version,
               WCDL_VERSION);
        return;
    }
    if (link.hello_synced && !link.in_sync) {
        // A report was lost after the HELLO said the table was in sync: the
        // handshake counts once the driver has announced its whole state.
        WL_LOG(1, "wlanif: a report of the driver was lost during the handshake; asking for its "
                  "whole state");
        send_hello();
        return;
    }
    if (!link.hello_synced)
        link.in_sync = 1;  // its whole state follows the ACK
    link.hs = HS_DONE;
    link.backoff_ms = BACKOFF_MIN_MS;
    wc_init_done_set(0);
    WL_LOG(1, "wlanif: handshake with the driver complete");
}

void on_wiphy_new(const wcdl_msg &m)
{
    int s = wlr_wiphy_put(m.wiphy, m.wiphy_index);
    if (s < 0) {
        WL_LOG(0, "wlanif: wiphy %s not stored", m.wiphy);
        report_lost();
        return;
    }
    if ((m.present & (1u << WCDL_A_BANDS)) && wlr_bands_set(s, m.bands, (int)m.nbands) < 0)
        report_lost();
}

void on_wiphy_del(const wcdl_msg &m)
{
    int s = wlr_slot_of_name(m.wiphy);
    if (s >= 0)
        wlr_wiphy_del(s);
}

void on_if_new(const wcdl_msg &m)
{
    int s = wlr_slot_of_index(m.wiphy_index);
    if (s < 0) {
        WL_LOG(0, "wlanif: interface %s of wiphy index %d not stored: no such wiphy", m.ifname,
               m.wiphy_index);
        report_lost();
        return;
    }
    if (wlr_if_put(s, m.ifname, m.if_data) < 0)
        report_lost();
}

void on_if_del(const wcdl_msg &m)
{
    int s = wlr_slot_of_name(m.wiphy);
    if (s >= 0)
        wlr_if_del(s, m.ifname);
}

void apply(const wcdl_msg &m)
{
    void (*report)(const wcdl_msg &);
    switch (m.type) {
    case WCDL_HELLO_ACK:
        on_hello_ack(m);
        return;
    case WCDL_WIPHY_NEW:
        report = on_wiphy_new;
        break;
    case WCDL_WIPHY_DEL:
        report = on_wiphy_del;
        break;
    case WCDL_IF_NEW:
        report = on_if_new;
        break;
    case WCDL_IF_DEL:
        report = on_if_del;
        break;
    default:
        WL_LOG_INPUT(0, "wlanif: message type 0x%x is not for the daemon, dropped",
                     (unsigned)m.type);
        count(&n_bad_frames);
        return;
    }
    wl_radio_wrlock();
    report(m);
    hold_if_emptied();
    wl_radio_wrunlock();
}

void handle_frame(const uint8_t *buf, size_t len)
{
    size_t off = 0, moff, mlen;
    const char *err = "";
    int r;
    while ((r = wcdl_next(buf, len, &off, &moff, &mlen, &err)) == 1) {
        wcdl_msg m;
        if (wcdl_parse(buf + moff, mlen, &m, &err) < 0) {
            uint16_t type;
            memcpy(&type, buf + moff + 4, sizeof type);
            WL_LOG_INPUT(0, "wlanif: driver message type 0x%x dropped: %s (%llu bad so far)",
                         (unsigned)type, err, (unsigned long long)count(&n_bad_frames));
            report_lost();
            continue;
        }
        apply(m);
    }
    if (r < 0) {
        WL_LOG_INPUT(
            0, "wlanif: malformed frame of %zu bytes from the driver dropped: %s (%llu bad so far)",
            len, err, (unsigned long long)count(&n_bad_frames));
        report_lost();
    }
}

// A zero-length read is the end of the link or an empty packet.
int peer_closed(int fd)
{
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Sends what waits in the queue until the socket is full again; once it is
// empty the link stops asking for writability.
void txq_drain()
{
    while (txq.count > 0) {
        txq_entry &e = txq.e[txq.head];
        ssize_t n = send(link.fd, e.frame, e.len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == (ssize_t)e.len)
            count(&n_sent);
        else
            count(&n_drop_bad);
        txq.bytes -= e.len;
        free(e.frame);
        txq.head = (txq.head + 1) % TXQ_MAX;
        txq.count--;
    }
    txq.head = 0;
    evloopFdMod(0, link.fd, EPOLLIN);
    if (txq.burst_drops) {
        WL_LOG(1, "wlanif: driver caught up; %llu payloads were dropped in the burst",
               (unsigned long long)txq.burst_drops);
        txq.burst_drops = 0;
    }
}

void link_on_fd(int fd, uint32_t events, void *)
{
    pthread_mutex_lock(&link_mu);
    if ((events & EPOLLOUT) && fd == link.fd)
        txq_drain();
    for (int i = 0; i < FRAMES_PER_WAKE && fd == link.fd; i++) {
        iovec iov = {rx_buf, sizeof rx_buf};
        msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            link_lost(strerror(errno));
            break;
        }
        if (n == 0) {
            if (peer_closed(fd)) {
                link_lost("closed by the driver");
                break;
            }
            WL_LOG_INPUT(0, "wlanif: empty frame from the driver dropped (%llu bad so far)",
                         (unsigned long long)count(&n_bad_frames));
            continue;
        }
        if ((mh.msg_flags & MSG_TRUNC) || (size_t)n > WCDL_MAX_FRAME) {
            WL_LOG_INPUT(
                0, "wlanif: frame of more than %u bytes from the driver dropped (%llu bad so far)",
                WCDL_MAX_FRAME, (unsigned long long)count(&n_bad_frames));
            report_lost();
            continue;
        }
        handle_frame(rx_buf, (size_t)n);
    }
    // A HELLO that could not go out is sent again once the driver speaks.
    if (link.fd >= 0 && link.hs == HS_WANT)
        send_hello();
    pthread_mutex_unlock(&link_mu);
}

// ---- the operations ----

int sim_init()
{
    static const char fn[] = "wlanif_init";
    size_t n = strnlen(wcs.nl_ifname, sizeof wcs.nl_ifname);
    if (n == 0 || n == sizeof wcs.nl_ifname) {
        WL_LOG(1, "%s: no netlink interface configured, running without a driver link", fn);
        return 0;
    }
    pthread_mutex_lock(&link_mu);
    memset(&link.addr, 0, sizeof link.addr);
    link.addr.sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, no terminator.
    memcpy(link.addr.sun_path + 1, SOCK_PREFIX, sizeof SOCK_PREFIX - 1);
    memcpy(link.addr.sun_path + sizeof SOCK_PREFIX, wcs.nl_ifname, n);
    link.addrlen = (socklen_t)(offsetof(sockaddr_un, sun_path) + sizeof SOCK_PREFIX + n);
    link.hs = HS_WANT;
    link.backoff_ms = BACKOFF_MIN_MS;
    WL_LOG(1, "%s: driver link to %s", fn, link.addr.sun_path + 1);
    link_connect();
    pthread_mutex_unlock(&link_mu);
    return 0;
}

int sim_send(uint32_t src, uint32_t value, const void *payload, size_t nl)
{
    static const char fn[] = "wlanif_send_service_nl_to_driver";
    pthread_mutex_lock(&link_mu);
    if (link.fd < 0) {
        pthread_mutex_unlock(&link_mu);
        WL_LOG(2, "%s: no driver connected, payload of service %u value %u dropped (%llu so far)",
               fn, src, value, (unsigned long long)count(&n_drop_nolink));
        return -1;
    }
    uint8_t head[NLMSG_HDRLEN + sizeof(wcdl_payload_hdr)];
    uint32_t total = (uint32_t)(sizeof head + nl);
    uint16_t type = WCDL_PAYLOAD, flags = 0;
    uint32_t seq = ++link.tx_seq, pid = 0;
    memcpy(head, &total, 4);
    memcpy(head + 4, &type, 2);
    memcpy(head + 6, &flags, 2);
    memcpy(head + 8, &seq, 4);
    memcpy(head + 12, &pid, 4);
    memcpy(head + 16, &src, 4);
    memcpy(head + 20, &value, 4);
    iovec iov[2] = {{head, sizeof head}, {const_cast<void *>(payload), nl}};
    msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Behind queued payloads a new one queues too: the order is kept.
    ssize_t n = -1;
    int e = EAGAIN;
    if (txq.count == 0) {
        n = sendmsg(link.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        e = errno;
    }
    if (n == (ssize_t)total) {
        pthread_mutex_unlock(&link_mu);
        count(&n_sent);
        return 0;
    }
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
        uint8_t *f = nullptr;
        if (txq.count < TXQ_MAX && txq.bytes + total <= TXQ_BYTES)
            f = static_cast<uint8_t *>(malloc(total));
        if (f) {
            memcpy(f, head, sizeof head);
            memcpy(f + sizeof head, payload, nl);
            txq.e[(txq.head + txq.count) % TXQ_MAX] = txq_entry{f, total};
            if (txq.count++ == 0)
                evloopFdMod(0, link.fd, EPOLLIN | EPOLLOUT);
            txq.bytes += total;
            count(&n_queued);
            pthread_mutex_unlock(&link_mu);
            return 0;
        }
        // The driver is far behind: drop rather than stall the main thread
        // or grow without bound. One line per burst.
        uint64_t c = count(&n_drop_busy);
        if (txq.burst_drops++ == 0)
            WL_LOG(1,
                   "%s: driver busy and %d payloads (%zu bytes) queued: payload of service %u "
                   "value %u dropped (%llu so far)",
                   fn, txq.count, txq.bytes, src, value, (unsigned long long)c);
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    pthread_mutex_unlock(&link_mu);
    WL_LOG(0, "%s: payload of service %u value %u not sent: %s", fn, src, value,
           n < 0 ? strerror(e) : "short send");
    count(&n_drop_bad);
    return -1;
}

int sim_reset_handshake()
{
    pthread_mutex_lock(&link_mu);
    // Whatever was complete is not any more; the new ACK sets bit 0 again.
    wc_init_done_clear(0);
    if (link.fd >= 0) {
        send_hello();
        WL_LOG(1, "wlanif_reset_handshake: new handshake with the driver started");
    } else {
        link.hs = HS_WANT;
        // A reconnect timer that could not be armed when the link went gets
        // another chance here (the end of every cycle, an operator's
        // restart): the link must not stay down for good.
        link_retry_later();
        WL_LOG(1, "wlanif_reset_handshake: handshake will be made when the driver is back");
    }
    pthread_mutex_unlock(&link_mu);
    return 0;
}

size_t sim_describe(char *buf, size_t cap)
{
    static const char *const hs[] = {"waiting", "sent", "complete", "held"};
    pthread_mutex_lock(&link_mu);
    int n = snprintf(buf, cap,
                     "link sim connected=%d handshake=%s deinit_pending=%d sent=%llu queued=%llu "
                     "waiting=%d dropped_nolink=%llu dropped_busy=%llu bad=%llu\n",
                     link.fd >= 0, hs[link.hs], link.hs == HS_HELD, (unsigned long long)n_sent,
                     (unsigned long long)n_queued, txq.count, (unsigned long long)n_drop_nolink,
                     (unsigned long long)n_drop_busy, (unsigned long long)n_bad_frames);
    pthread_mutex_unlock(&link_mu);
    return n < 0 ? 0 : (size_t)n >= cap ? cap - 1 : (size_t)n;
}

}  // namespace

extern "C" {

const wl_link_ops wl_link_sim = {"sim", 0, sim_init, sim_send, sim_reset_handshake, sim_describe};

void wlsim_handle_frame(const uint8_t *buf, size_t len) { handle_frame(buf, len); }

}  // extern "C"
