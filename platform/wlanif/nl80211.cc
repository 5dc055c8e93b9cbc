// SPDX-License-Identifier: MIT
// Wi-Fi interface library: the nl80211 link (the kernel's cfg80211), its
// sockets, its events and the radio table.
//
// Two generic netlink sockets, both owned by the main thread:
//  - `ev`, non-blocking, watched by loop 0: the nl80211 "config" multicast
//    group (wiphys and interfaces coming and going) and the generic netlink
//    controller's "notify" group (the nl80211 family itself coming and
//    going, when cfg80211 is loaded or unloaded);
//  - `cmd`, blocking with a receive timeout: the dumps and the vendor
//    commands. The kernel answers both within the request, so the main
//    thread waits for no peer.
//
// Start: resolve the family, join "config", dump wiphys (split dump) and
// interfaces and reconcile the radio table with them. A new wiphy or an
// overflow of the event socket (ENOBUFS) asks for such a full dump again;
// removals and interface changes are applied as they come. A new handshake
// (wlanif_reset_handshake: a restart, the end of a deinitialise cycle)
// makes a dump only when the table may have missed something since the
// last one (a malformed message, a failed dump, lost events, a report the
// table refused): the events keep it as the kernel has it.
// Every change of the table goes through the links' one writer
// (radios.h), with the radio lock held for writing.
//
// The handshake (bit 0 of init_done) is complete when the family is
// resolved, a dump has completed, at least one wiphy is present and no
// deinitialise cycle is pending: when the last wiphy goes the cycle starts
// (wc_del_from_wiphy_list) and the link holds the handshake until
// wlanif_reset_handshake, exactly as the simulated link does.
//
// The messages are taken apart in nl80211_parse.cc, the vendor commands
// sent in nl80211_vendor.cc (nl80211_link.h).
#include <errno.h>
#include <netlink/genl/family.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/wlanif.h"
#include "runtime/internal.h"
#include "wlanif/link.h"
#include "wlanif/nl80211_link.h"
#include "wlanif/nl_compat.h"
#include "wlanif/radios.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

#define NL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace wlnl {

nl_link link = {};
pthread_mutex_t link_mu = PTHREAD_MUTEX_INITIALIZER;

uint32_t data_ifindex(const wc_interface_entry &e)
{
    uint32_t v;
    memcpy(&v, e.data, sizeof v);
    return v;
}

namespace {

constexpr int EV_RCVBUF_DEFAULT = 1024 * 1024;
constexpr int CMD_TIMEOUT_S = 5;
// Events read per wake-up before the dump they asked for.
constexpr int EVENTS_PER_WAKE = 1024;

int32_t wiphy_count() { return __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE); }

// ---- the radio table ----

// A removal that emptied the table started the deinitialise cycle.
void hold_if_emptied()
{
    if (wlr_take_emptied() && link.hs != HS_HELD) {
        link.hs = HS_HELD;
        NL_LOG(1, "wlanif: no wiphy left, handshake held until the deinitialise cycle ends");
    }
}

void del_wiphy(int s)
{
    wlr_wiphy_del(s);
    link.nvendor[s] = 0;
}

// Adds or refreshes an interface of the wiphy in slot s.
void put_if(int s, const char *name, const if_data &d)
{
    int r = wlr_if_put(s, name, reinterpret_cast<const uint8_t *>(&d));
    if (r > 0)
        NL_LOG(2, "wlanif: interface %s (ifindex %u, type %u) on wiphy %s", name,
               (unsigned)d.ifindex, (unsigned)d.iftype, wcs.wiphy[s].name);
    else if (r < 0)
        link.in_sync = 0;  // refused by the table: tried again by the next dump
}

// Removes interface `ifindex` wherever it is.
void del_if(uint32_t ifindex)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 1)
            continue;
        for (auto &e : w->ifs) {
            if (e.valid != 1 || data_ifindex(e) != ifindex)
                continue;
            char iname[WC_IFACE_NAME_LEN];
            memcpy(iname, e.name, sizeof iname);
            iname[sizeof iname - 1] = '\0';
            wlr_if_del(s, iname);
            NL_LOG(2, "wlanif: interface %s (ifindex %u) removed from wiphy %s", iname,
                   (unsigned)ifindex, w->name);
        }
    }
}

void update_handshake()
{
    if (link.family && link.dumped && link.hs == HS_WANT && wiphy_count() > 0) {
        link.hs = HS_DONE;
        wc_init_done_set(0);
        NL_LOG(1, "wlanif: handshake with nl80211 complete (%d wiphys)", (int)wiphy_count());
    }
}

// Makes the table what the dump found: wiphys gone are removed, new ones
// added, present ones get their bands and interfaces refreshed.
void reconcile()
{
    link.table_full = 0;
    wl_radio_wrlock();
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 1)
            continue;
        int keep = 0;
        for (int k = 0; k < dump.nw && !keep; k++)
            keep = (uint32_t)w->index == dump.w[k].idx &&
                   strncmp(w->name, dump.w[k].name, sizeof w->name) == 0;
        if (!keep)
            del_wiphy(s);
    }
    for (int k = 0; k < dump.nw; k++) {
        const dump_wiphy &d = dump.w[k];
        int added = wlr_slot_of_index((int32_t)d.idx) < 0;
        int s = wlr_wiphy_put(d.name, (int32_t)d.idx);
        if (s < 0) {
            link.table_full = 1;  // the table said why; tried again when one goes
            continue;
        }
        if (added)
            NL_LOG(2, "wlanif: wiphy %s (index %u) added in slot %d, %d bands, %d vendor commands",
                   d.name, (unsigned)d.idx, s, d.nbands, d.nvendor);
        if (wlr_bands_set(s, d.bands, d.nbands) < 0)
            link.in_sync = 0;
        link.nvendor[s] = d.nvendor;
        memcpy(link.vendor[s], d.vendor, sizeof d.vendor[0] * (size_t)d.nvendor);
        // Interfaces of this wiphy that the dump does not hold go.
        for (auto &e : wcs.wiphy[s].ifs) {
            if (e.valid != 1)
                continue;
            int found = 0;
            for (int i = 0; i < dump.ni && !found; i++)
                found = dump.i[i].d.wiphy == d.idx && dump.i[i].d.ifindex == data_ifindex(e) &&
                        strncmp(dump.i[i].name, e.name, sizeof e.name) == 0;
            if (!found)
                del_if(data_ifindex(e));
        }
        for (int i = 0; i < dump.ni; i++)
            if (dump.i[i].d.wiphy == d.idx)
                put_if(s, dump.i[i].name, dump.i[i].d);
    }
    hold_if_emptied();
    wl_radio_wrunlock();
}

// ---- requests ----

struct req_result {
    int done;
    int err;
    char *why;  // the kernel's reason for an error, when asked for
    size_t cap;
};
int on_finish(nl_msg *, void *arg)
{
    static_cast<req_result *>(arg)->done = 1;
    return NL_SKIP;
}
int on_ack(nl_msg *, void *arg)
{
    static_cast<req_result *>(arg)->done = 1;
    return NL_STOP;
}
// The kernel's extended acknowledgement (NETLINK_EXT_ACK) puts its reason
// for a refusal in an attribute after the error and the echoed request
// (only the request's header with NETLINK_CAP_ACK).
void ext_ack_reason(const nlmsgerr *e, char *out, size_t cap)
{
    const auto *h =
        reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const uint8_t *>(e) - NLMSG_HDRLEN);
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS) || e->msg.nlmsg_len < NLMSG_HDRLEN)
        return;
    size_t off = NLMSG_HDRLEN + sizeof *e;
    if (!(h->nlmsg_flags & NLM_F_CAPPED))
        off += NLMSG_ALIGN(e->msg.nlmsg_len) - NLMSG_HDRLEN;
    if (off >= h->nlmsg_len)
        return;
    auto *head = reinterpret_cast<nlattr *>(
        const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(h) + off));
    nlattr *a;
    int rem;
    nla_for_each_attr(a, head, (int)(h->nlmsg_len - off), rem)
    {
        if (nla_type(a) != NLMSGERR_ATTR_MSG || nla_len(a) < 1)
            continue;
        const char *s = static_cast<const char *>(nla_data(a));
        snprintf(out, cap, "%.*s", (int)strnlen(s, (size_t)nla_len(a)), s);
        return;
    }
}
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
    auto *r = static_cast<req_result *>(arg);
    r->err = e->error;
    r->done = 1;
    if (r->why)
        ext_ack_reason(e, r->why, r->cap);
    return NL_STOP;
}

}  // namespace

int request(nl_msg *msg, nl_recvmsg_msg_cb_t valid, void *arg, char *why, size_t cap)
{
    req_result r = {0, 0, why, cap};
    if (why && cap)
        why[0] = '\0';
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        nlmsg_free(msg);
        return -NLE_NOMEM;
    }
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, valid, arg);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &r);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, on_ack, &r);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &r);
    int err = wl_nl_send(link.cmd, msg);
    nlmsg_free(msg);
    while (err >= 0 && !r.done)
        err = nl_recvmsgs(link.cmd, cb);
    nl_cb_put(cb);
    if (err < 0)
        return err;
    return r.err ? -nl_syserr2nlerr(-r.err) : 0;
}

nl_msg *new_cmd(uint8_t cmd, int flags)
{
    // A dump ends with NLMSG_DONE; anything else is acknowledged. (An ACK
    // asked for on a dump as well would be left over for the next request.)
    if (!(flags & NLM_F_DUMP))
        flags |= NLM_F_ACK;
    nl_msg *m = nlmsg_alloc();
    if (m && !genlmsg_put(m, WL_NL_AUTO_PORT, NL_AUTO_SEQ, link.family, 0, flags, cmd, 0)) {
        nlmsg_free(m);
        m = nullptr;
    }
    return m;
}

namespace {

// Full dump of wiphys and interfaces, then the table is reconciled with it.
// A dump interrupted by a change is made again.
void full_dump()
{
    link.resync = 0;
    if (!link.family)
        return;
    for (int attempt = 0; attempt < 4; attempt++) {
        dump_begin();
        nl_msg *m = new_cmd(NL80211_CMD_GET_WIPHY, NLM_F_DUMP);
        if (m && nla_put_flag(m, NL80211_ATTR_SPLIT_WIPHY_DUMP) < 0) {
            nlmsg_free(m);
            m = nullptr;
        }
        int err = m ? request(m, on_wiphy_part, nullptr, nullptr, 0) : -NLE_NOMEM;
        if (err >= 0) {
            m = new_cmd(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP);
            err = m ? request(m, on_if_part, nullptr, nullptr, 0) : -NLE_NOMEM;
        }
        if (err == -NLE_DUMP_INTR)
            continue;
        if (err < 0) {
            NL_LOG(0, "wlanif: nl80211 dump failed: %s", nl_geterror(err));
            link.in_sync = 0;
            return;
        }
        if (dump_apply() == -2)
            continue;
        return;
    }
    NL_LOG(0, "wlanif: nl80211 dump interrupted again and again; waiting for the next event");
    link.in_sync = 0;
}

// ---- the family and its groups ----

void family_gone()
{
    if (!link.family)
        return;
    NL_LOG(1, "wlanif: nl80211 family gone (cfg80211 unloaded), waiting for it to come back");
    if (link.config_grp)
        nl_socket_drop_membership(link.ev, link.config_grp);
    link.config_grp = 0;
    link.family = 0;
    link.dumped = 0;
    link.in_sync = 0;
    wl_radio_wrlock();
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1)
            del_wiphy(s);
    hold_if_emptied();
    wl_radio_wrunlock();
    wc_init_done_clear(0);
    if (link.hs == HS_DONE)
        link.hs = HS_WANT;
}

// The id of the nl80211 family, or -1 when the kernel has none. Looked up
// in a dump of the families: asking for it by name would make the kernel
// load cfg80211, and the link must only follow what the system loads.
int family_id(nl_sock *s)
{
    nl_cache *cache = nullptr;
    if (genl_ctrl_alloc_cache(s, &cache) < 0)
        return -1;
    genl_family *f = genl_ctrl_search_by_name(cache, NL80211_GENL_NAME);
    int id = f ? genl_family_get_id(f) : -1;
    if (f)
        genl_family_put(f);
    nl_cache_free(cache);
    return id;
}

// Resolves nl80211 and joins its config group. 0, or -1 when it is absent.
int family_up()
{
    if (!link.cmd)
        return -1;  // not started
    int id = family_id(link.cmd);
    if (id < 0)
        return -1;
    int grp = genl_ctrl_resolve_grp(link.cmd, NL80211_GENL_NAME, NL80211_MULTICAST_GROUP_CONFIG);
    if (grp < 0) {
        NL_LOG(0, "wlanif: nl80211 has no \"%s\" group: %s", NL80211_MULTICAST_GROUP_CONFIG,
               nl_geterror(grp));
        return -1;
    }
    int err = nl_socket_add_membership(link.ev, grp);
    if (err < 0) {
        NL_LOG(0, "wlanif: cannot join the nl80211 config group: %s", nl_geterror(err));
        return -1;
    }
    link.family = id;
    link.config_grp = grp;
    link.dumped = 0;
    NL_LOG(1, "wlanif: nl80211 family %d, config group %d", id, grp);
    return 0;
}

}  // namespace

// ---- events ----

int dump_apply()
{
    bad_lines_end("dump");
    if (dump.interrupted) {
        NL_LOG(2, "wlanif: nl80211 dump interrupted by a change of the wiphy list");
        return -2;
    }
    if (dump.bad) {
        NL_LOG(0,
               "wlanif: nl80211 dump dropped: %d malformed messages; the radio table is left as it "
               "was",
               dump.bad);
        link.in_sync = 0;
        return -1;
    }
    bump(&link.n_dumps);
    left_out_sweep();
    NL_LOG(2, "wlanif: nl80211 dump: %d wiphys, %d interfaces", dump.nw, dump.ni);
    link.in_sync = 1;  // unless the reconcile finds something the table refuses
    reconcile();
    if (link.table_full)
        link.in_sync = 0;
    link.dumped = 1;
    update_handshake();
    return 0;
}

void on_ctrl_event(nl_msg *msg)
{
    static const char what[] = "controller event";
    genlmsghdr *g = genl_of(msg, what);
    if (!g || (g->cmd != CTRL_CMD_NEWFAMILY && g->cmd != CTRL_CMD_DELFAMILY))
        return;
    nlattr *tb[CTRL_ATTR_MAX + 1];
    const char *why = nullptr;
    if (parse_ctrl(tb, g, &why) < 0) {
        bad(what, g->cmd, why);
        return;
    }
    if (!tb[CTRL_ATTR_FAMILY_NAME])
        return;
    if (strcmp(static_cast<const char *>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])), NL80211_GENL_NAME) !=
        0)
        return;
    if (g->cmd == CTRL_CMD_DELFAMILY) {
        family_gone();
    } else if (!link.family && family_up() == 0) {
        link.resync = 1;
    }
}

void on_nl80211_event(nl_msg *msg)
{
    genlmsghdr *g = genl_of(msg, "event");
    nlattr *tb[NL80211_ATTR_MAX + 1];
    if (!g)
        return;
    switch (g->cmd) {
    case NL80211_CMD_NEW_WIPHY:
        // The notification is not split and may lack bands: a dump follows.
        if (parse_top(msg, tb, "event"))
            link.resync = 1;
        return;
    case NL80211_CMD_DEL_WIPHY:
    case NL80211_CMD_NEW_INTERFACE:
    case NL80211_CMD_SET_INTERFACE:
    case NL80211_CMD_DEL_INTERFACE:
        break;
    default:
        return;
    }
    if (!parse_top(msg, tb, "event") || !tb[NL80211_ATTR_WIPHY])
        return;
    uint32_t idx = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    wl_radio_wrlock();
    int s = idx > INT32_MAX ? -1 : wlr_slot_of_index((int32_t)idx);
    if (g->cmd == NL80211_CMD_DEL_WIPHY) {
        left_out_forget(LEFT_WIPHY, idx);
        if (s >= 0)
            del_wiphy(s);
        // A wiphy left out for want of a slot may have one now.
        if (s >= 0 && link.table_full && wiphy_count() > 0)
            link.resync = 1;
    } else if (g->cmd == NL80211_CMD_DEL_INTERFACE) {
        if (tb[NL80211_ATTR_IFINDEX]) {
            left_out_forget(LEFT_IF, nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
            del_if(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
        }
    } else if (tb[NL80211_ATTR_IFINDEX] && tb[NL80211_ATTR_IFNAME]) {
        uint32_t ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
        char name[WC_IFACE_NAME_LEN];
        if (s < 0) {
            // An interface of a wiphy not known yet, unless that wiphy is
            // left out: its interfaces are left out with it.
            if (!left_out_has(LEFT_WIPHY, idx))
                link.resync = 1;
        } else if (name_of(tb[NL80211_ATTR_IFNAME], name, sizeof name) >= sizeof name) {
            // Renamed to (or created with) a name the table cannot hold.
            left_out(LEFT_IF, ifindex,
                     static_cast<const char *>(nla_data(tb[NL80211_ATTR_IFNAME])));
            del_if(ifindex);
        } else {
            left_out_forget(LEFT_IF, ifindex);
            if_data d = {};
            d.ifindex = ifindex;
            d.wiphy = idx;
            if (tb[NL80211_ATTR_IFTYPE])
                d.iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
            if (tb[NL80211_ATTR_MAC])
                memcpy(d.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
            // A renamed interface: the old name goes first.
            for (const auto &e : wcs.wiphy[s].ifs)
                if (e.valid == 1 && data_ifindex(e) == d.ifindex &&
                    strncmp(e.name, name, sizeof e.name) != 0) {
                    del_if(d.ifindex);
                    break;
                }
            put_if(s, name, d);
        }
    }
    hold_if_emptied();
    wl_radio_wrunlock();
}

int on_event(nl_msg *msg, void *)
{
    // The handlers check the generic netlink header themselves.
    int type = nlmsg_hdr(msg)->nlmsg_type;
    if (type == GENL_ID_CTRL)
        on_ctrl_event(msg);
    else if (link.family && type == link.family)
        on_nl80211_event(msg);
    return NL_OK;
}

void resync_now()
{
    if (link.resync)
        full_dump();
    update_handshake();
}

namespace {

void ev_on_fd(int, uint32_t, void *)
{
    pthread_mutex_lock(&link_mu);
    // Everything queued is applied first; one dump then covers all the new
    // wiphys of the batch.
    for (int i = 0; i < EVENTS_PER_WAKE; i++) {
        int n = wl_nl_recv_ready(link.ev, link.ev_cb);
        if (n == -NLE_NOMEM) {
            // ENOBUFS: events were lost; only a full dump tells the truth.
            NL_LOG(1, "wlanif: nl80211 events lost (socket overrun, %llu so far), resynchronising",
                   (unsigned long long)bump(&link.n_overflow));
            link.resync = 1;
            link.in_sync = 0;
            continue;
        }
        if (n <= 0) {
            if (n < 0 && n != -NLE_AGAIN)
                NL_LOG(0, "wlanif: nl80211 event socket: %s", nl_geterror(n));
            break;
        }
    }
    bad_lines_end("events");
    resync_now();
    pthread_mutex_unlock(&link_mu);
}

void on_resync_timer(void *)
{
    pthread_mutex_lock(&link_mu);
    link.resync_timer = 0;
    // The events keep the table up to date: a dump only when it may have
    // missed something since the last one.
    if (link.family && wiphy_count() > 0 && !link.in_sync)
        link.resync = 1;
    resync_now();
    pthread_mutex_unlock(&link_mu);
}

nl_sock *open_sock(int nonblocking)
{
    nl_sock *s = nl_socket_alloc();
    if (!s)
        return nullptr;
    int err = genl_connect(s);
    if (err < 0) {
        NL_LOG(0, "wlanif: generic netlink: %s", nl_geterror(err));
        nl_socket_free(s);
        return nullptr;
    }
    if (nonblocking)
        nl_socket_set_nonblocking(s);
    return s;
}

uint32_t env_u32(const char *name, uint32_t def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    char *end;
    errno = 0;
    unsigned long x = strtoul(v, &end, 0);
    if (errno || *end || x > 0xffffffffUL) {
        NL_LOG(0, "wlanif: %s=%s is not a number, %u used", name, v, def);
        return def;
    }
    return (uint32_t)x;
}

// ---- the operations ----

int nl_init()
{
    pthread_mutex_lock(&link_mu);
    if (link.inited) {
        pthread_mutex_unlock(&link_mu);
        return 0;
    }
    link.ev = open_sock(1);
    link.cmd = open_sock(0);
    if (!link.ev || !link.cmd) {
        NL_LOG(0, "wlanif_init: cannot open the nl80211 sockets");
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    link.inited = 1;
    link.hs = HS_WANT;
    link.vendor_id = env_u32("WCR_VENDOR_ID", 0);
    nl_socket_disable_seq_check(link.ev);
    nl_socket_modify_cb(link.ev, NL_CB_VALID, NL_CB_CUSTOM, on_event, nullptr);
    link.ev_cb = nl_socket_get_cb(link.ev);
    int rcv = (int)env_u32("WCR_NL80211_RCVBUF", EV_RCVBUF_DEFAULT);
    int fd = nl_socket_get_fd(link.ev);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) < 0)
        nl_socket_set_buffer_size(link.ev, rcv, 0);
    nl_socket_disable_auto_ack(link.cmd);
    int cfd = nl_socket_get_fd(link.cmd);
    timeval tv = {CMD_TIMEOUT_S, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel's reason for a refused command, without the request echoed
    // back (a vendor payload may be 64 KiB). A kernel without them answers
    // with the bare error.
    int one = 1;
    setsockopt(cfd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    setsockopt(cfd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // The controller's notifications tell when nl80211 comes and goes.
    int ctrl = genl_ctrl_resolve_grp(link.cmd, "nlctrl", "notify");
    int err = ctrl < 0 ? ctrl : nl_socket_add_membership(link.ev, ctrl);
    if (err < 0)
        NL_LOG(0, "wlanif_init: cannot follow the generic netlink controller: %s",
               nl_geterror(err));
    if (evloopFdAdd(0, fd, EPOLLIN, ev_on_fd, nullptr) < 0) {
        NL_LOG(0, "wlanif_init: cannot watch the nl80211 events: %s", strerror(errno));
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    if (family_up() == 0)
        full_dump();
    else
        NL_LOG(1, "wlanif_init: nl80211 not offered by the kernel yet; waiting for cfg80211");
    pthread_mutex_unlock(&link_mu);
    return 0;
}

int nl_reset_handshake()
{
    pthread_mutex_lock(&link_mu);
    wc_init_done_clear(0);
    link.hs = HS_WANT;
    // The fresh dump runs on the main thread, which owns the sockets; the
    // timer is the main thread's even when a shell session's restart arms
    // it, so that the session's end does not take it (and leave the
    // handshake waiting for good).
    if (link.resync_timer <= 0) {
        int t = evloop_runner_timer_add(0, 0, on_resync_timer, nullptr);
        link.resync_timer = t > 0 ? t : 0;
        if (t <= 0)
            NL_LOG(0, "wlanif_reset_handshake: cannot schedule the nl80211 dump");
    }
    NL_LOG(1, "wlanif_reset_handshake: new nl80211 handshake when a wiphy is present");
    pthread_mutex_unlock(&link_mu);
    return 0;
}

size_t nl_describe(char *buf, size_t cap)
{
    pthread_mutex_lock(&link_mu);
    static const char *hs[] = {"waiting", "complete", "held"};
    int n = snprintf(buf, cap,
                     "link nl80211 family=%d handshake=%s deinit_pending=%d dumps=%llu "
                     "vendor_ok=%llu vendor_err=%llu refused=%llu bad=%llu overruns=%llu\n",
                     link.family, hs[link.hs], link.hs == HS_HELD, (unsigned long long)link.n_dumps,
                     (unsigned long long)link.n_vendor_ok, (unsigned long long)link.n_vendor_err,
                     (unsigned long long)link.n_refused, (unsigned long long)link.n_bad,
                     (unsigned long long)link.n_overflow);
    size_t len = n < 0 ? 0 : (size_t)n >= cap ? cap - 1 : (size_t)n;
    wlanif_radio_rdlock();
    len = vendor_describe(buf, len, cap);
    wlanif_radio_unlock();
    pthread_mutex_unlock(&link_mu);
    return len;
}

}  // namespace

const wl_link_ops link_ops = {"nl80211", 1, nl_init, vendor_send, nl_reset_handshake, nl_describe};

}  // namespace wlnl
