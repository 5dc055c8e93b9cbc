// SPDX-License-Identifier: MIT
// Wi-Fi interface library: the main thread's link to the driver.
//
// The driver listens on the abstract Unix socket "\0wlcoord-drv/<ifname>"
// (SOCK_SEQPACKET: one packet per frame, boundaries kept, nothing dropped:
// a sender that outruns the reader waits, it is never silently cut). The
// link connects from loop 0, checks that the peer runs as root or as our
// own user, says HELLO and waits for the driver's HELLO_ACK, which sets bit
// 0 of init_done. Reports of the driver become calls of the radio table,
// made with the radio lock held for writing. When the driver goes away
// every wiphy it had is removed (the last removal starts the deinitialise
// cycle of the daemon) and the link reconnects with back-off.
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
// Thread safety: the link's callbacks and wlanif_send_service_nl_to_driver
// run on the main thread; wlanif_reset_handshake may come from any thread
// (the operator's restart runs on a shell thread). link_mu guards the link
// state; the radio lock is taken inside it, never the other way round.
#include "platform/wlanif.h"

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
#include "platform/libs.h"
#include "platform/md.h"
#include "runtime/gen.h"
#include "wlanif/frame.h"
#include "wlanif/link.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"
#include "lazy_table.h"

#define WL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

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

struct link_state {
    int inited;
    int fd;  // -1 while not connected
    hs_state hs;
    uint32_t seq;     // of the last HELLO sent
    uint32_t tx_seq;  // of the last PAYLOAD sent
    uint32_t backoff_ms;
    int timer;    // pending reconnect timer, 0 when none
    int failing;  // connect attempts failed since the last success
    sockaddr_un addr;
    socklen_t addrlen;
};

pthread_mutex_t link_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t radio_lock = PTHREAD_RWLOCK_INITIALIZER;
link_state L = {0, -1, HS_WANT, 0, 0, BACKOFF_MIN_MS, 0, 0, {}, 0};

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
} Q PLAT_LAZY_TABLE;

void txq_clear()
{
    while (Q.count > 0) {
        free(Q.e[Q.head].frame);
        Q.head = (Q.head + 1) % TXQ_MAX;
        Q.count--;
    }
    Q.head = 0;
    Q.bytes = 0;
}

uint64_t count(uint64_t *c) { return __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }

// Service threads that opened their view of the link, by generation token.
uint64_t views[WC_MAX_SERVICES];
pthread_once_t views_once = PTHREAD_ONCE_INIT;

void link_connect();
void link_on_fd(int fd, uint32_t events, void *arg);

void link_on_timer(void *)
{
    pthread_mutex_lock(&link_mu);
    L.timer = 0;
    if (L.fd < 0)
        link_connect();
    pthread_mutex_unlock(&link_mu);
}

// Schedules the next connect attempt and doubles the back-off.
void link_retry_later()
{
    if (L.timer > 0)
        return;
    int t = evloopTimerAdd(0, L.backoff_ms, 0, link_on_timer, nullptr);
    if (t < 0) {
        WL_LOG(0, "wlanif: cannot arm the reconnect timer: %s", strerror(errno));
        return;
    }
    L.timer = t;
    L.backoff_ms = L.backoff_ms >= BACKOFF_MAX_MS / 2 ? BACKOFF_MAX_MS : L.backoff_ms * 2;
}

int send_frame(const wcdl_buf *w)
{
    ssize_t n = send(L.fd, w->b, w->len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == (ssize_t)w->len ? 0 : -1;
}

void send_hello()
{
    uint8_t buf[64];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    uint32_t seq = ++L.seq;
    wcdl_begin(&w, WCDL_HELLO, seq);
    wcdl_put_u32(&w, WCDL_A_VERSION, WCDL_VERSION);
    wcdl_end(&w);
    if (send_frame(&w) < 0) {
        // Tried again with the next frame from the driver.
        WL_LOG(0, "wlanif: HELLO to the driver failed: %s", strerror(errno));
        L.hs = HS_WANT;
        return;
    }
    L.hs = HS_SENT;
    WL_LOG(2, "wlanif: HELLO %u sent to the driver", seq);
}

// Removes every valid wiphy, each by its own slot's name (the first valid
// slot matching a name is that slot itself when taken in slot order).
// Returns 1 when this emptied the table (the deinitialise cycle started).
int drop_all_wiphys()
{
    int emptied = 0;
    pthread_rwlock_wrlock(&radio_lock);
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 1)
            continue;
        char name[WC_WIPHY_NAME_LEN];
        size_t n = strnlen(w->name, sizeof w->name - 1);
        memcpy(name, w->name, n);
        name[n] = '\0';
        wc_del_from_wiphy_list(name, (int32_t)n);
        if (__atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) == 0)
            emptied = 1;
    }
    pthread_rwlock_unlock(&radio_lock);
    return emptied;
}

void link_lost(const char *why)
{
    WL_LOG(1, "wlanif: driver link lost: %s", why);
    evloopFdDel(0, L.fd);
    close(L.fd);
    L.fd = -1;
    if (Q.count > 0) {
        WL_LOG(1, "wlanif: %d queued payloads dropped with the link", Q.count);
        __atomic_add_fetch(&n_drop_nolink, (uint64_t)Q.count, __ATOMIC_RELAXED);
    }
    txq_clear();
    Q.burst_drops = 0;
    if (L.hs != HS_HELD)
        L.hs = HS_WANT;
    if (drop_all_wiphys())
        L.hs = HS_HELD;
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
    if (connect(fd, reinterpret_cast<const sockaddr *>(&L.addr), L.addrlen) < 0) {
        int e = errno;
        close(fd);
        // The first failure of a series is worth a line; the retries are
        // detail.
        WL_LOG(L.failing++ ? 3 : 1, "wlanif: driver %s not reachable (%s), retry in %u ms",
               L.addr.sun_path + 1, strerror(e), (unsigned)L.backoff_ms);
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
    L.fd = fd;
    L.failing = 0;
    WL_LOG(1, "wlanif: connected to driver %s", L.addr.sun_path + 1);
    if (L.hs != HS_HELD)
        send_hello();
}

// ---- reports of the driver ----

void on_hello_ack(const wcdl_msg &m)
{
    if (L.hs != HS_SENT || m.seq != L.seq) {
        WL_LOG(2, "wlanif: HELLO_ACK %u ignored (expected %u)", m.seq,
               L.hs == HS_SENT ? L.seq : 0u);
        return;
    }
    if (m.version != WCDL_VERSION) {
        WL_LOG(0, "wlanif: driver speaks version %u, not %u: handshake refused", m.version,
               WCDL_VERSION);
        return;
    }
    L.hs = HS_DONE;
    L.backoff_ms = BACKOFF_MIN_MS;
    wc_init_done_set(0);
    WL_LOG(1, "wlanif: handshake with the driver complete");
}

void on_wiphy_new(const wcdl_msg &m)
{
    int32_t s = wc_add_to_wiphy_list(m.wiphy, m.wiphy_len, m.wiphy_index);
    if (s < 0 || s >= WC_MAX_WIPHY) {
        WL_LOG(0, "wlanif: wiphy %s not stored", m.wiphy);
        return;
    }
    if (!(m.present & (1u << WCDL_A_BANDS)))
        return;
    // The slot may hold the bands of an earlier report, or of the wiphy
    // that used it before: they go first.
    wc_wiphy_entry *w = &wcs.wiphy[s];
    wc_free_wiphy_band(w);
    wc_band_record **tail = &w->bands;
    for (uint32_t i = 0; i < m.nbands; i++) {
        auto *b = static_cast<wc_band_record *>(malloc(sizeof(wc_band_record)));
        if (!b) {
            WL_LOG(0, "wlanif: no memory for the bands of wiphy %s", m.wiphy);
            return;
        }
        memcpy(b->data, m.bands[i], sizeof b->data);
        b->next = nullptr;
        *tail = b;
        tail = &b->next;
    }
}

void on_wiphy_del(const wcdl_msg &m)
{
    int32_t before = __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE);
    wc_del_from_wiphy_list(m.wiphy, m.wiphy_len);
    if (before > 0 && __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) == 0)
        L.hs = HS_HELD;
}

void on_if_new(const wcdl_msg &m)
{
    wc_interface_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.name, m.ifname, sizeof e.name);
    e.name_len = m.ifname_len;
    e.valid = 1;
    memcpy(e.data, m.if_data, sizeof e.data);
    wc_add_to_interface_list(&e, m.wiphy_index);
}

void apply(const wcdl_msg &m)
{
    switch (m.type) {
    case WCDL_HELLO_ACK:
        on_hello_ack(m);
        return;
    case WCDL_WIPHY_NEW:
    case WCDL_WIPHY_DEL:
    case WCDL_IF_NEW:
    case WCDL_IF_DEL:
        break;
    default:
        WL_LOG(0, "wlanif: message type 0x%x is not for the daemon, dropped", (unsigned)m.type);
        count(&n_bad_frames);
        return;
    }
    pthread_rwlock_wrlock(&radio_lock);
    if (m.type == WCDL_WIPHY_NEW)
        on_wiphy_new(m);
    else if (m.type == WCDL_WIPHY_DEL)
        on_wiphy_del(m);
    else if (m.type == WCDL_IF_NEW)
        on_if_new(m);
    else
        wc_del_from_interface_list(m.ifname, m.ifname_len, m.wiphy, m.wiphy_len);
    pthread_rwlock_unlock(&radio_lock);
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
            WL_LOG(0, "wlanif: driver message type 0x%x dropped: %s (%llu bad so far)",
                   (unsigned)type, err, (unsigned long long)count(&n_bad_frames));
            continue;
        }
        apply(m);
    }
    if (r < 0)
        WL_LOG(0,
               "wlanif: malformed frame of %zu bytes from the driver dropped: %s (%llu bad so far)",
               len, err, (unsigned long long)count(&n_bad_frames));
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
    while (Q.count > 0) {
        txq_entry &e = Q.e[Q.head];
        ssize_t n = send(L.fd, e.frame, e.len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == (ssize_t)e.len)
            count(&n_sent);
        else
            count(&n_drop_bad);
        Q.bytes -= e.len;
        free(e.frame);
        Q.head = (Q.head + 1) % TXQ_MAX;
        Q.count--;
    }
    Q.head = 0;
    evloopFdMod(0, L.fd, EPOLLIN);
    if (Q.burst_drops) {
        WL_LOG(1, "wlanif: driver caught up; %llu payloads were dropped in the burst",
               (unsigned long long)Q.burst_drops);
        Q.burst_drops = 0;
    }
}

void link_on_fd(int fd, uint32_t events, void *)
{
    pthread_mutex_lock(&link_mu);
    if ((events & EPOLLOUT) && fd == L.fd)
        txq_drain();
    for (int i = 0; i < FRAMES_PER_WAKE && fd == L.fd; i++) {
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
            WL_LOG(0, "wlanif: empty frame from the driver dropped (%llu bad so far)",
                   (unsigned long long)count(&n_bad_frames));
            continue;
        }
        if ((mh.msg_flags & MSG_TRUNC) || (size_t)n > WCDL_MAX_FRAME) {
            WL_LOG(0,
                   "wlanif: frame of more than %u bytes from the driver dropped (%llu bad so far)",
                   WCDL_MAX_FRAME, (unsigned long long)count(&n_bad_frames));
            continue;
        }
        handle_frame(rx_buf, (size_t)n);
    }
    // A HELLO that could not go out is sent again once the driver speaks.
    if (L.fd >= 0 && L.hs == HS_WANT)
        send_hello();
    pthread_mutex_unlock(&link_mu);
}

void views_on_exit(int id, uint64_t token)
{
    if (id < 0 || id >= WC_MAX_SERVICES)
        return;
    uint64_t expect = token;
    __atomic_compare_exchange_n(&views[id], &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void views_register() { gen_on_thread_exit(views_on_exit); }

// The link in use, chosen once by wlanif_init (WCR_DRIVER_LINK).
int use_nl80211;  // written once, before any other thread asks

// WCR_DRIVER_LINK=nl80211|sim; without it nl80211 when the kernel offers
// it. Returns 1 for nl80211.
int choose_link()
{
    static const char fn[] = "wlanif_init";
    const char *v = getenv("WCR_DRIVER_LINK");
    int nl;
    const char *why;
    if (v && strcmp(v, "nl80211") == 0) {
        nl = 1;
        why = "WCR_DRIVER_LINK";
    } else if (v && strcmp(v, "sim") == 0) {
        nl = 0;
        why = "WCR_DRIVER_LINK";
    } else {
        if (v && *v)
            WL_LOG(0, "%s: WCR_DRIVER_LINK=%s is neither nl80211 nor sim, chosen by the kernel", fn,
                   v);
        nl = wlnl_built() && wlnl_family_present();
        why = nl ? "the kernel offers nl80211" : "the kernel offers no nl80211";
    }
    if (nl && !wlnl_built()) {
        WL_LOG(0, "%s: this build has no nl80211 link, the simulated link is used", fn);
        nl = 0;
        why = "no nl80211 in this build";
    }
    WL_LOG(1, "%s: driver link %s (%s)", fn, nl ? "nl80211" : "sim", why);
    return nl;
}

}  // namespace

void wl_radio_wrlock(void) { pthread_rwlock_wrlock(&radio_lock); }

void wl_radio_wrunlock(void) { pthread_rwlock_unlock(&radio_lock); }

int wlanif_link_is_nl80211(void) { return __atomic_load_n(&use_nl80211, __ATOMIC_ACQUIRE); }

size_t wlsim_describe(char *buf, size_t cap)
{
    static const char *const hs[] = {"waiting", "sent", "complete", "held"};
    pthread_mutex_lock(&link_mu);
    int n = snprintf(buf, cap,
                     "link sim connected=%d handshake=%s deinit_pending=%d sent=%llu queued=%llu "
                     "waiting=%d dropped_nolink=%llu dropped_busy=%llu bad=%llu\n",
                     L.fd >= 0, hs[L.hs], L.hs == HS_HELD, (unsigned long long)n_sent,
                     (unsigned long long)n_queued, Q.count, (unsigned long long)n_drop_nolink,
                     (unsigned long long)n_drop_busy, (unsigned long long)n_bad_frames);
    pthread_mutex_unlock(&link_mu);
    return n < 0 ? 0 : (size_t)n >= cap ? cap - 1 : (size_t)n;
}

extern "C" {

int wlanif_init(void)
{
    static const char fn[] = "wlanif_init";
    if (plat_fail(fn, 0))
        return -1;

    pthread_mutex_lock(&link_mu);
    if (L.inited) {
        pthread_mutex_unlock(&link_mu);
        return 0;
    }
    L.inited = 1;
    wlanif_radio_menu_init();
    __atomic_store_n(&use_nl80211, choose_link(), __ATOMIC_RELEASE);
    if (wlanif_link_is_nl80211()) {
        pthread_mutex_unlock(&link_mu);
        return wlnl_init();
    }
    size_t n = strnlen(wcs.nl_ifname, sizeof wcs.nl_ifname);
    if (n == 0 || n == sizeof wcs.nl_ifname) {
        WL_LOG(1, "%s: no netlink interface configured, running without a driver link", fn);
        pthread_mutex_unlock(&link_mu);
        return 0;
    }
    memset(&L.addr, 0, sizeof L.addr);
    L.addr.sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, no terminator.
    memcpy(L.addr.sun_path + 1, SOCK_PREFIX, sizeof SOCK_PREFIX - 1);
    memcpy(L.addr.sun_path + sizeof SOCK_PREFIX, wcs.nl_ifname, n);
    L.addrlen = (socklen_t)(offsetof(sockaddr_un, sun_path) + sizeof SOCK_PREFIX + n);
    L.hs = HS_WANT;
    L.backoff_ms = BACKOFF_MIN_MS;
    WL_LOG(1, "%s: driver link to %s", fn, L.addr.sun_path + 1);
    link_connect();
    pthread_mutex_unlock(&link_mu);
    return 0;
}

int wlanif_service_init(uint32_t id)
{
    static const char fn[] = "wlanif_service_init";
    if (id < 1 || id >= WC_MAX_SERVICES) {
        WL_LOG(0, "%s: no service %u", fn, id);
        return -1;
    }
    if (plat_fail(fn, (int)id))
        return -1;
    pthread_once(&views_once, views_register);
    __atomic_store_n(&views[id], gen_thread_token(), __ATOMIC_RELEASE);
    Dbgf(wcs.dbg, id, 2, "%s: service %u uses the driver link of the main thread", fn, id);
    return 0;
}

int wlanif_send_service_nl_to_driver(uint32_t src, uint32_t value, void *payload)
{
    static const char fn[] = "wlanif_send_service_nl_to_driver";
    if (!payload) {
        WL_LOG(0, "%s: no payload from service %u", fn, src);
        count(&n_drop_bad);
        return -1;
    }
    const char *err = "";
    size_t nl = wcdl_check_service_nl(payload, md_payload_len(payload), &err);
    if (nl == 0 || nl > WCDL_MAX_PAYLOAD) {
        WL_LOG(0, "%s: payload of service %u value %u dropped: %s (%llu bad so far)", fn, src,
               value, nl ? "longer than a frame holds" : err,
               (unsigned long long)count(&n_drop_bad));
        return -1;
    }

    if (wlanif_link_is_nl80211())
        return wlnl_send(src, value, payload, nl);
    pthread_mutex_lock(&link_mu);
    if (L.fd < 0) {
        pthread_mutex_unlock(&link_mu);
        WL_LOG(2, "%s: no driver connected, payload of service %u value %u dropped (%llu so far)",
               fn, src, value, (unsigned long long)count(&n_drop_nolink));
        return -1;
    }
    uint8_t head[NLMSG_HDRLEN + sizeof(wcdl_payload_hdr)];
    uint32_t total = (uint32_t)(sizeof head + nl);
    uint16_t type = WCDL_PAYLOAD, flags = 0;
    uint32_t seq = ++L.tx_seq, pid = 0;
    memcpy(head, &total, 4);
    memcpy(head + 4, &type, 2);
    memcpy(head + 6, &flags, 2);
    memcpy(head + 8, &seq, 4);
    memcpy(head + 12, &pid, 4);
    memcpy(head + 16, &src, 4);
    memcpy(head + 20, &value, 4);
    iovec iov[2] = {{head, sizeof head}, {payload, nl}};
    msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    // Behind queued payloads a new one queues too: the order is kept.
    ssize_t n = -1;
    int e = EAGAIN;
    if (Q.count == 0) {
        n = sendmsg(L.fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        e = errno;
    }
    if (n == (ssize_t)total) {
        pthread_mutex_unlock(&link_mu);
        count(&n_sent);
        return 0;
    }
    if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
        uint8_t *f = nullptr;
        if (Q.count < TXQ_MAX && Q.bytes + total <= TXQ_BYTES)
            f = static_cast<uint8_t *>(malloc(total));
        if (f) {
            memcpy(f, head, sizeof head);
            memcpy(f + sizeof head, payload, nl);
            Q.e[(Q.head + Q.count) % TXQ_MAX] = txq_entry{f, total};
            if (Q.count++ == 0)
                evloopFdMod(0, L.fd, EPOLLIN | EPOLLOUT);
            Q.bytes += total;
            count(&n_queued);
            pthread_mutex_unlock(&link_mu);
            return 0;
        }
        // The driver is far behind: drop rather than stall the main thread
        // or grow without bound. One line per burst.
        uint64_t c = count(&n_drop_busy);
        if (Q.burst_drops++ == 0)
            WL_LOG(1,
                   "%s: driver busy and %d payloads (%zu bytes) queued: payload of service %u "
                   "value %u dropped (%llu so far)",
                   fn, Q.count, Q.bytes, src, value, (unsigned long long)c);
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    pthread_mutex_unlock(&link_mu);
    WL_LOG(0, "%s: payload of service %u value %u not sent: %s", fn, src, value,
           n < 0 ? strerror(e) : "short send");
    count(&n_drop_bad);
    return -1;
}

int wlanif_reset_handshake(void)
{
    if (wlanif_link_is_nl80211())
        return wlnl_reset_handshake();
    pthread_mutex_lock(&link_mu);
    // Whatever was complete is not any more; the new ACK sets bit 0 again.
    wc_init_done_clear(0);
    if (L.fd >= 0) {
        send_hello();
        WL_LOG(1, "wlanif_reset_handshake: new handshake with the driver started");
    } else {
        L.hs = HS_WANT;
        WL_LOG(1, "wlanif_reset_handshake: handshake will be made when the driver is back");
    }
    pthread_mutex_unlock(&link_mu);
    return 0;
}

void wlanif_radio_rdlock(void) { pthread_rwlock_rdlock(&radio_lock); }

void wlanif_radio_unlock(void) { pthread_rwlock_unlock(&radio_lock); }

}  // extern "C"
