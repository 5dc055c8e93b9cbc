// SPDX-License-Identifier: MIT
// Wi-Fi interface library: the nl80211 link (the kernel's cfg80211).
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
// interfaces and reconcile the radio table with them. A new wiphy, an
// overflow of the event socket (ENOBUFS) or a new handshake asks for such a
// full dump again; removals and interface changes are applied as they come.
// Every change of the table is made with the radio lock held for writing.
//
// The handshake (bit 0 of init_done) is complete when the family is
// resolved, a dump has completed, at least one wiphy is present and no
// deinitialise cycle is pending: when the last wiphy goes the cycle starts
// (wc_del_from_wiphy_list) and the link holds the handshake until
// wlanif_reset_handshake, exactly as the simulated link does.
//
// Names are handed to the table with their terminator counted, so that its
// prefix comparison is an exact one (phy1 never matches phy12).
//
// Thread safety: everything runs on the main thread, except
// wlnl_reset_handshake and wlnl_describe (any thread), which take nl_mu;
// the radio lock is taken inside nl_mu, never the other way round.
#include <errno.h>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/wlanif.h"
#include "wlanif/link.h"
#include "wlanif/nl80211_msg.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"
#include "lazy_table.h"

#define NL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace {

constexpr int MAX_DUMP_WIPHY = 32;
constexpr int MAX_DUMP_IF = 64;
constexpr int MAX_BANDS = 8;
constexpr int MAX_VENDOR = 16;
// More channels than any band has: a band that lists more is malformed.
constexpr int MAX_CHANNELS = 1024;
constexpr int EV_RCVBUF_DEFAULT = 1024 * 1024;
constexpr int CMD_TIMEOUT_S = 5;

// Band data (24 bytes, host byte order), docs/driver-link.md.
enum : uint8_t { CAP_HT = 1, CAP_VHT = 2, CAP_HE = 4, CAP_EHT = 8 };
enum : uint16_t { W20 = 1, W40 = 2, W80 = 4, W160 = 8, W80P80 = 16 };
struct band_data {
    uint8_t band;       // enum nl80211_band
    uint8_t caps;       // CAP_*
    uint16_t channels;  // all channels
    uint16_t enabled;   // channels not disabled
    uint16_t widths;    // W*
    uint32_t freq_lo;   // MHz
    uint32_t freq_hi;   // MHz
    uint16_t ht_capa;   // HT capability info
    uint16_t pad;
    uint32_t vht_capa;  // VHT capability info
};
static_assert(sizeof(band_data) == 24, "band data is 24 bytes");

// Interface data (20 bytes, host byte order).
struct if_data {
    uint32_t ifindex;
    uint32_t iftype;  // enum nl80211_iftype
    uint8_t mac[6];
    uint16_t pad;
    uint32_t wiphy;  // kernel wiphy index
};
static_assert(sizeof(if_data) == 20, "interface data is 20 bytes");

struct dump_wiphy {
    uint32_t idx;
    char name[WC_WIPHY_NAME_LEN];
    int nbands;
    band_data bands[MAX_BANDS];
    int nvendor;
    nl80211_vendor_cmd_info vendor[MAX_VENDOR];
};
struct dump_if {
    char name[WC_IFACE_NAME_LEN];
    if_data d;
};

enum hs_state { HS_WANT, HS_DONE, HS_HELD };

struct nl_link {
    int inited;
    nl_sock *ev;
    nl_sock *cmd;
    nl_cb *ev_cb;
    int family;      // 0 while nl80211 is absent
    int config_grp;  // joined group id, 0 when none
    int dumped;      // a dump completed since the family came
    hs_state hs;
    int resync;  // a full dump is due after the current batch
    int resync_timer;
    int left_out;        // a wiphy of the last dump found the table full
    uint32_t vendor_id;  // WCR_VENDOR_ID, 0 = payloads refused
    // Per table slot: the vendor commands of the wiphy in it.
    int nvendor[WC_MAX_WIPHY];
    nl80211_vendor_cmd_info vendor[WC_MAX_WIPHY][MAX_VENDOR];
    uint64_t n_vendor_ok, n_vendor_err, n_refused, n_bad, n_overflow, n_dumps;
};

pthread_mutex_t nl_mu = PTHREAD_MUTEX_INITIALIZER;
nl_link N = {};

// The dump being collected (main thread only).
struct dump_state {
    int nw, ni;
    int bad;  // malformed messages: the dump is not used
    // Not cleared between dumps (only the first nw, ni entries count).
    dump_wiphy w[MAX_DUMP_WIPHY];
    dump_if i[MAX_DUMP_IF];
};
PLAT_LAZY_TABLE dump_state D;

// ---- attribute policies ----

struct policies {
    nla_policy top[NL80211_ATTR_MAX + 1];
    nla_policy band[NL80211_BAND_ATTR_MAX + 1];
    nla_policy freq[NL80211_FREQUENCY_ATTR_MAX + 1];
    nla_policy iftd[NL80211_BAND_IFTYPE_ATTR_MAX + 1];
    nla_policy ctrl[CTRL_ATTR_MAX + 1];
    policies()
    {
        memset(this, 0, sizeof *this);
        // Integers of exactly their size: libnl checks only the minimum
        // unless a maximum is given, and a longer one is not what it says.
        top[NL80211_ATTR_WIPHY] = {NLA_U32, 0, 4};
        // The table holds 9 characters and the terminator.
        top[NL80211_ATTR_WIPHY_NAME] = {NLA_STRING, 2, WC_WIPHY_NAME_LEN};
        top[NL80211_ATTR_IFINDEX] = {NLA_U32, 0, 4};
        top[NL80211_ATTR_IFNAME] = {NLA_STRING, 2, WC_IFACE_NAME_LEN};
        top[NL80211_ATTR_IFTYPE] = {NLA_U32, 0, 4};
        top[NL80211_ATTR_MAC] = {NLA_UNSPEC, 6, 6};
        top[NL80211_ATTR_WIPHY_BANDS] = {NLA_NESTED, 0, 0};
        top[NL80211_ATTR_VENDOR_DATA] = {NLA_UNSPEC, 0, 0};
        top[NL80211_ATTR_VENDOR_ID] = {NLA_U32, 0, 4};
        top[NL80211_ATTR_VENDOR_SUBCMD] = {NLA_U32, 0, 4};
        band[NL80211_BAND_ATTR_FREQS] = {NLA_NESTED, 0, 0};
        band[NL80211_BAND_ATTR_HT_CAPA] = {NLA_U16, 0, 2};
        band[NL80211_BAND_ATTR_VHT_CAPA] = {NLA_U32, 0, 4};
        band[NL80211_BAND_ATTR_IFTYPE_DATA] = {NLA_NESTED, 0, 0};
        freq[NL80211_FREQUENCY_ATTR_FREQ] = {NLA_U32, 0, 4};
        freq[NL80211_FREQUENCY_ATTR_DISABLED] = {NLA_FLAG, 0, 0};
        iftd[NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY] = {NLA_UNSPEC, 0, 0};
        iftd[NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY] = {NLA_UNSPEC, 0, 0};
        ctrl[CTRL_ATTR_FAMILY_NAME] = {NLA_STRING, 0, GENL_NAMSIZ};
        ctrl[CTRL_ATTR_FAMILY_ID] = {NLA_U16, 0, 2};
    }
};
const policies P;

uint64_t bump(uint64_t *c) { return __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }

// Logs and counts a malformed message; nothing of it is used.
int bad(const char *what, unsigned cmd, const char *why)
{
    NL_LOG(0, "wlanif: nl80211 %s (command %u) dropped: %s (%llu bad so far)", what, cmd, why,
           (unsigned long long)bump(&N.n_bad));
    return -1;
}

// The generic netlink header of a message, or null (logged) when the
// message is too short to hold one: libnl hands on any message of at least
// a netlink header.
genlmsghdr *genl_of(nl_msg *msg, const char *what)
{
    nlmsghdr *h = nlmsg_hdr(msg);
    if (!genlmsg_valid_hdr(h, 0)) {
        NL_LOG(0,
               "wlanif: nl80211 %s (%u bytes) dropped: shorter than its generic netlink header "
               "(%llu bad so far)",
               what, (unsigned)h->nlmsg_len, (unsigned long long)bump(&N.n_bad));
        return nullptr;
    }
    return static_cast<genlmsghdr *>(nlmsg_data(h));
}

// 1 when no bytes are left over after the last whole attribute of a
// stream: libnl's parser and its loops stop quietly at an attribute that
// runs past the end, which would let a truncated message pass as a
// shorter one.
bool whole(int rem) { return rem <= 0; }
bool whole(nlattr *head, int len)
{
    nlattr *a;
    int rem;
    nla_for_each_attr(a, head, len, rem) {}
    return whole(rem);
}

// nla_parse against a policy, the stream whole. On failure *why says why.
int parse(nlattr **tb, int max, nlattr *head, int len, const nla_policy *pol, const char **why)
{
    int err = nla_parse(tb, max, head, len, const_cast<nla_policy *>(pol));
    if (err < 0) {
        // libnl does not say which attribute broke the policy: the first
        // that breaks it alone. (Main thread only, like every handler.)
        static char buf[96];
        *why = nl_geterror(err);
        nlattr *a;
        int rem;
        nla_for_each_attr(a, head, len, rem)
        {
            if (nla_parse(tb, max, a, a->nla_len, const_cast<nla_policy *>(pol)) < 0) {
                snprintf(buf, sizeof buf, "attribute %d of %d bytes: %s", nla_type(a), nla_len(a),
                         nl_geterror(err));
                *why = buf;
                break;
            }
        }
        return -1;
    }
    if (!whole(head, len)) {
        *why = "truncated attribute";
        return -1;
    }
    return 0;
}

int parse_nested(nlattr **tb, int max, nlattr *nest, const nla_policy *pol, const char **why)
{
    return parse(tb, max, static_cast<nlattr *>(nla_data(nest)), nla_len(nest), pol, why);
}

// Parses the top-level attributes of an nl80211 message: its generic
// netlink header, or null when the message breaks a policy (logged,
// counted, nothing of it used).
genlmsghdr *parse_top(nl_msg *msg, nlattr **tb, const char *what)
{
    genlmsghdr *g = genl_of(msg, what);
    const char *why = nullptr;
    if (g && parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), P.top,
                   &why) < 0) {
        bad(what, g->cmd, why);
        g = nullptr;
    }
    return g;
}

size_t name_of(const nlattr *a, char *out, size_t cap)
{
    // The policy guarantees a terminator within at most `cap` bytes.
    size_t n = strnlen(static_cast<const char *>(nla_data(a)), (size_t)nla_len(a));
    if (n >= cap)
        n = cap - 1;
    memcpy(out, nla_data(a), n);
    out[n] = '\0';
    return n;
}

// ---- the radio table ----

int slot_of_wiphy(uint32_t idx)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1 && (uint32_t)wcs.wiphy[s].index == idx)
            return s;
    return -1;
}

uint32_t data_ifindex(const wc_interface_entry &e)
{
    uint32_t v;
    memcpy(&v, e.data, sizeof v);
    return v;
}

void deinit_started()
{
    if (__atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) == 0 && N.hs != HS_HELD) {
        N.hs = HS_HELD;
        NL_LOG(1, "wlanif: no wiphy left, handshake held until the deinitialise cycle ends");
    }
}

// Removes the wiphy of slot s: its interfaces, then its bands, then the
// wiphy itself, so that the slot carries nothing over to the next radio.
// Radio lock held for writing.
void table_del_wiphy(int s)
{
    wc_wiphy_entry *w = &wcs.wiphy[s];
    char wname[WC_WIPHY_NAME_LEN];
    size_t wn = strnlen(w->name, sizeof w->name - 1);
    memcpy(wname, w->name, wn);
    wname[wn] = '\0';
    for (auto &e : w->ifs) {
        if (e.valid != 1)
            continue;
        char iname[WC_IFACE_NAME_LEN];
        size_t in = strnlen(e.name, sizeof e.name - 1);
        memcpy(iname, e.name, in);
        iname[in] = '\0';
        wc_del_from_interface_list(iname, (int32_t)in + 1, wname, (int32_t)wn + 1);
    }
    memset(w->ifs, 0, sizeof w->ifs);
    w->if_count = 0;
    wc_free_wiphy_band(w);
    N.nvendor[s] = 0;
    NL_LOG(2, "wlanif: wiphy %s (index %d) removed", wname, w->index);
    wc_del_from_wiphy_list(wname, (int32_t)wn + 1);
    // Interfaces are looked up by the slot's stored index, removed slots
    // included: a removed slot must not answer for a later radio's index.
    w->index = -1;
    deinit_started();
}

void attach_bands(wc_wiphy_entry *w, const dump_wiphy &d)
{
    wc_free_wiphy_band(w);
    wc_band_record **tail = &w->bands;
    for (int b = 0; b < d.nbands; b++) {
        auto *r = static_cast<wc_band_record *>(malloc(sizeof(wc_band_record)));
        if (!r) {
            NL_LOG(0, "wlanif: no memory for the bands of wiphy %s", d.name);
            return;
        }
        memcpy(r->data, &d.bands[b], sizeof r->data);
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
    }
}

// Adds or refreshes an interface of the wiphy in slot s. The table keeps
// the data of a slot whose name comes back; the link writes the fresh data
// over it, so a slot never shows an earlier interface's index or address.
void table_put_if(int s, const char *name, const if_data &d)
{
    wc_wiphy_entry *w = &wcs.wiphy[s];
    wc_interface_entry e;
    memset(&e, 0, sizeof e);
    size_t n = strnlen(name, sizeof e.name - 1);
    memcpy(e.name, name, n);
    e.name_len = (int32_t)n;
    e.valid = 1;
    memcpy(e.data, &d, sizeof e.data);
    int had = 0;
    for (auto &x : w->ifs)
        had |= x.valid == 1 && strncmp(x.name, e.name, sizeof x.name) == 0 &&
               memcmp(x.data, e.data, sizeof x.data) == 0;
    if (had)
        return;
    wc_add_to_interface_list(&e, w->index);
    for (auto &x : w->ifs)
        if (x.valid == 1 && strncmp(x.name, e.name, sizeof x.name) == 0)
            memcpy(x.data, e.data, sizeof x.data);
    NL_LOG(2, "wlanif: interface %s (ifindex %u, type %u) on wiphy %s", e.name, (unsigned)d.ifindex,
           (unsigned)d.iftype, w->name);
}

// Removes interface `ifindex` wherever it is. Radio lock held for writing.
void table_del_if(uint32_t ifindex)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 1)
            continue;
        for (auto &e : w->ifs) {
            if (e.valid != 1 || data_ifindex(e) != ifindex)
                continue;
            size_t in = strnlen(e.name, sizeof e.name - 1);
            size_t wn = strnlen(w->name, sizeof w->name - 1);
            char iname[WC_IFACE_NAME_LEN], wname[WC_WIPHY_NAME_LEN];
            memcpy(iname, e.name, in);
            iname[in] = '\0';
            memcpy(wname, w->name, wn);
            wname[wn] = '\0';
            wc_del_from_interface_list(iname, (int32_t)in + 1, wname, (int32_t)wn + 1);
            NL_LOG(2, "wlanif: interface %s (ifindex %u) removed from wiphy %s", iname,
                   (unsigned)ifindex, wname);
        }
    }
}

void update_handshake()
{
    if (N.family && N.dumped && N.hs == HS_WANT &&
        __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) > 0) {
        N.hs = HS_DONE;
        wc_init_done_set(0);
        NL_LOG(1, "wlanif: handshake with nl80211 complete (%d wiphys)",
               (int)__atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE));
    }
}

// Makes the table what the dump found: wiphys gone are removed, new ones
// added, present ones get their bands and interfaces refreshed.
void reconcile()
{
    N.left_out = 0;
    wl_radio_wrlock();
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        wc_wiphy_entry *w = &wcs.wiphy[s];
        if (w->valid != 1)
            continue;
        int keep = 0;
        for (int k = 0; k < D.nw && !keep; k++)
            keep = (uint32_t)w->index == D.w[k].idx &&
                   strncmp(w->name, D.w[k].name, sizeof w->name) == 0;
        if (!keep)
            table_del_wiphy(s);
    }
    for (int k = 0; k < D.nw; k++) {
        const dump_wiphy &d = D.w[k];
        int s = slot_of_wiphy(d.idx);
        if (s >= 0 && strncmp(wcs.wiphy[s].name, d.name, sizeof d.name) != 0) {
            table_del_wiphy(s);
            s = -1;
        }
        if (s < 0) {
            size_t n = strlen(d.name);
            int32_t r = wc_add_to_wiphy_list(d.name, (int32_t)n + 1, (int32_t)d.idx);
            if (r < 0 || r >= WC_MAX_WIPHY) {
                N.left_out = 1;  // the table said why; tried again when one goes
                continue;
            }
            s = r;
            wc_wiphy_entry *w = &wcs.wiphy[s];
            // A slot taken back by name keeps its old index and interfaces:
            // this is a new radio, it starts clean.
            w->index = (int32_t)d.idx;
            memset(w->ifs, 0, sizeof w->ifs);
            w->if_count = 0;
            NL_LOG(2, "wlanif: wiphy %s (index %u) added in slot %d, %d bands, %d vendor commands",
                   d.name, (unsigned)d.idx, s, d.nbands, d.nvendor);
        }
        attach_bands(&wcs.wiphy[s], d);
        N.nvendor[s] = d.nvendor;
        memcpy(N.vendor[s], d.vendor, sizeof d.vendor[0] * (size_t)d.nvendor);
        // Interfaces of this wiphy that the dump does not hold go.
        wc_wiphy_entry *w = &wcs.wiphy[s];
        for (auto &e : w->ifs) {
            if (e.valid != 1)
                continue;
            int found = 0;
            for (int i = 0; i < D.ni && !found; i++)
                found = D.i[i].d.wiphy == d.idx && D.i[i].d.ifindex == data_ifindex(e) &&
                        strncmp(D.i[i].name, e.name, sizeof e.name) == 0;
            if (!found)
                table_del_if(data_ifindex(e));
        }
        for (int i = 0; i < D.ni; i++)
            if (D.i[i].d.wiphy == d.idx)
                table_put_if(s, D.i[i].name, D.i[i].d);
    }
    wl_radio_wrunlock();
}

// ---- dumps ----

// Merges one band nest of a wiphy part into the band of that number (the
// split dump may spread a band's channels over several parts). -1 with
// `why` filled when the nest is malformed.
int band_add(dump_wiphy &w, int band, nlattr *ba, char *why, size_t cap)
{
    nlattr *tb[NL80211_BAND_ATTR_MAX + 1];
    const char *err = nullptr;
    if (parse_nested(tb, NL80211_BAND_ATTR_MAX, ba, P.band, &err) < 0) {
        snprintf(why, cap, "band %d: %s", band, err);
        return -1;
    }
    // A band number the data's byte cannot hold is no band we know.
    if (band > UINT8_MAX)
        return 0;
    band_data *b = nullptr;
    for (int i = 0; i < w.nbands; i++)
        if (w.bands[i].band == band)
            b = &w.bands[i];
    if (!b) {
        if (w.nbands == MAX_BANDS)
            return 0;
        b = &w.bands[w.nbands++];
        memset(b, 0, sizeof *b);
        b->band = (uint8_t)band;
        b->widths = W20;
    }
    if (tb[NL80211_BAND_ATTR_HT_CAPA]) {
        b->caps |= CAP_HT;
        b->ht_capa = nla_get_u16(tb[NL80211_BAND_ATTR_HT_CAPA]);
        if (b->ht_capa & 0x0002)
            b->widths |= W40;
    }
    if (tb[NL80211_BAND_ATTR_VHT_CAPA]) {
        b->caps |= CAP_VHT;
        b->vht_capa = nla_get_u32(tb[NL80211_BAND_ATTR_VHT_CAPA]);
        b->widths |= W80;
        uint32_t sup = (b->vht_capa >> 2) & 3;
        if (sup >= 1)
            b->widths |= W160;
        if (sup == 2)
            b->widths |= W80P80;
    }
    if (tb[NL80211_BAND_ATTR_IFTYPE_DATA]) {
        nlattr *it;
        int rem;
        nla_for_each_nested(it, tb[NL80211_BAND_ATTR_IFTYPE_DATA], rem)
        {
            nlattr *t[NL80211_BAND_IFTYPE_ATTR_MAX + 1];
            if (parse_nested(t, NL80211_BAND_IFTYPE_ATTR_MAX, it, P.iftd, &err) < 0) {
                snprintf(why, cap, "band %d: interface-type data: %s", band, err);
                return -1;
            }
            if (t[NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY])
                b->caps |= CAP_HE;
            if (t[NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY])
                b->caps |= CAP_EHT;
        }
        if (!whole(rem)) {
            snprintf(why, cap, "band %d: interface-type data: truncated attribute", band);
            return -1;
        }
    }
    if (tb[NL80211_BAND_ATTR_FREQS]) {
        nlattr *f;
        int rem;
        nla_for_each_nested(f, tb[NL80211_BAND_ATTR_FREQS], rem)
        {
            nlattr *t[NL80211_FREQUENCY_ATTR_MAX + 1];
            if (parse_nested(t, NL80211_FREQUENCY_ATTR_MAX, f, P.freq, &err) < 0 ||
                (!t[NL80211_FREQUENCY_ATTR_FREQ] && (err = "no frequency"))) {
                snprintf(why, cap, "band %d: channel %d: %s", band, nla_type(f), err);
                return -1;
            }
            if (b->channels == MAX_CHANNELS) {
                snprintf(why, cap, "band %d: more than %d channels", band, MAX_CHANNELS);
                return -1;
            }
            uint32_t mhz = nla_get_u32(t[NL80211_FREQUENCY_ATTR_FREQ]);
            if (b->channels == 0 || mhz < b->freq_lo)
                b->freq_lo = mhz;
            if (mhz > b->freq_hi)
                b->freq_hi = mhz;
            b->channels++;
            if (!t[NL80211_FREQUENCY_ATTR_DISABLED])
                b->enabled++;
        }
        if (!whole(rem)) {
            snprintf(why, cap, "band %d: channels: truncated attribute", band);
            return -1;
        }
    }
    return 0;
}

// A malformed part of a dump: logged, counted, and the whole dump is not
// used (dump_apply).
int dump_bad(const char *what, const genlmsghdr *g, const char *why)
{
    D.bad++;
    if (g)
        bad(what, g->cmd, why);
    return NL_SKIP;
}

}  // namespace

namespace wlnl {

int on_wiphy_part(nl_msg *msg, void *)
{
    static const char what[] = "wiphy dump";
    nlattr *tb[NL80211_ATTR_MAX + 1];
    genlmsghdr *g = parse_top(msg, tb, what);
    if (!g)
        return dump_bad(what, nullptr, nullptr);
    if (!tb[NL80211_ATTR_WIPHY] || !tb[NL80211_ATTR_WIPHY_NAME])
        return NL_SKIP;
    uint32_t idx = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    char name[WC_WIPHY_NAME_LEN];
    name_of(tb[NL80211_ATTR_WIPHY_NAME], name, sizeof name);
    char why[160];
    // The table stores the index signed, and -1 marks a removed slot.
    if (idx > INT32_MAX) {
        snprintf(why, sizeof why, "wiphy index %u out of range", (unsigned)idx);
        return dump_bad(what, g, why);
    }
    dump_wiphy *w = nullptr;
    for (int i = 0; i < D.nw; i++) {
        if (D.w[i].idx == idx)
            w = &D.w[i];
        else if (strcmp(D.w[i].name, name) == 0) {
            snprintf(why, sizeof why, "wiphy %s has indexes %u and %u", name, (unsigned)D.w[i].idx,
                     (unsigned)idx);
            return dump_bad(what, g, why);
        }
    }
    if (w && strcmp(w->name, name) != 0) {
        snprintf(why, sizeof why, "wiphy %u is named %s and %s", (unsigned)idx, w->name, name);
        return dump_bad(what, g, why);
    }
    if (!w) {
        if (D.nw == MAX_DUMP_WIPHY)
            return NL_SKIP;
        w = &D.w[D.nw++];
        memset(w, 0, sizeof *w);
        w->idx = idx;
        memcpy(w->name, name, sizeof name);
    }
    if (tb[NL80211_ATTR_WIPHY_BANDS]) {
        nlattr *ba;
        int rem;
        nla_for_each_nested(ba, tb[NL80211_ATTR_WIPHY_BANDS],
                            rem) if (band_add(*w, nla_type(ba), ba, why, sizeof why) <
                                     0) return dump_bad(what, g, why);
        if (!whole(rem))
            return dump_bad(what, g, "bands: truncated attribute");
    }
    // The vendor commands: an array of nl80211_vendor_cmd_info. An entry
    // of another size is skipped.
    if (tb[NL80211_ATTR_VENDOR_DATA]) {
        nlattr *v;
        int rem;
        nla_for_each_nested(v, tb[NL80211_ATTR_VENDOR_DATA], rem)
        {
            if (nla_len(v) != (int)sizeof(nl80211_vendor_cmd_info))
                continue;
            nl80211_vendor_cmd_info c;
            memcpy(&c, nla_data(v), sizeof c);
            int dup = 0;
            for (int k = 0; k < w->nvendor; k++)
                dup |= w->vendor[k].vendor_id == c.vendor_id && w->vendor[k].subcmd == c.subcmd;
            if (!dup && w->nvendor < MAX_VENDOR)
                w->vendor[w->nvendor++] = c;
        }
        if (!whole(rem))
            return dump_bad(what, g, "vendor commands: truncated attribute");
    }
    return NL_OK;
}

int on_if_part(nl_msg *msg, void *)
{
    static const char what[] = "interface dump";
    nlattr *tb[NL80211_ATTR_MAX + 1];
    genlmsghdr *g = parse_top(msg, tb, what);
    if (!g)
        return dump_bad(what, nullptr, nullptr);
    // Interfaces without a netdev (P2P device, NAN) have no name: not ours.
    if (!tb[NL80211_ATTR_IFINDEX] || !tb[NL80211_ATTR_IFNAME] || !tb[NL80211_ATTR_WIPHY] ||
        D.ni == MAX_DUMP_IF)
        return NL_SKIP;
    char name[WC_IFACE_NAME_LEN];
    name_of(tb[NL80211_ATTR_IFNAME], name, sizeof name);
    uint32_t ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    // Each is unique in the kernel; the table would hold both.
    for (int k = 0; k < D.ni; k++)
        if (D.i[k].d.ifindex == ifindex || strcmp(D.i[k].name, name) == 0) {
            char why[96];
            snprintf(why, sizeof why, "interface %s (ifindex %u) listed twice", name,
                     (unsigned)ifindex);
            return dump_bad(what, g, why);
        }
    dump_if &i = D.i[D.ni++];
    memset(&i, 0, sizeof i);
    memcpy(i.name, name, sizeof name);
    i.d.ifindex = ifindex;
    i.d.wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    if (tb[NL80211_ATTR_IFTYPE])
        i.d.iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
    if (tb[NL80211_ATTR_MAC])
        memcpy(i.d.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
    return NL_OK;
}

}  // namespace wlnl

namespace {

// Sends a request on the command socket and reads its answers until the
// end of the dump or the acknowledgement. Returns 0 or a libnl error.
struct req_result {
    int done;
    int err;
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
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
    auto *r = static_cast<req_result *>(arg);
    r->err = e->error;
    r->done = 1;
    return NL_STOP;
}

int request(nl_msg *msg, nl_recvmsg_msg_cb_t valid, void *arg)
{
    req_result r = {0, 0};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
        nlmsg_free(msg);
        return -NLE_NOMEM;
    }
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, valid, arg);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &r);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, on_ack, &r);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &r);
    int err = nl_send_auto(N.cmd, msg);
    nlmsg_free(msg);
    while (err >= 0 && !r.done)
        err = nl_recvmsgs(N.cmd, cb);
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
    if (m && !genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, N.family, 0, flags, cmd, 0)) {
        nlmsg_free(m);
        m = nullptr;
    }
    return m;
}

// Full dump of wiphys and interfaces, then the table is reconciled with it.
// A dump interrupted by a change is made again.
void full_dump()
{
    N.resync = 0;
    if (!N.family)
        return;
    for (int attempt = 0; attempt < 4; attempt++) {
        wlnl::dump_begin();
        nl_msg *m = new_cmd(NL80211_CMD_GET_WIPHY, NLM_F_DUMP);
        if (m && nla_put_flag(m, NL80211_ATTR_SPLIT_WIPHY_DUMP) < 0) {
            nlmsg_free(m);
            m = nullptr;
        }
        int err = m ? request(m, wlnl::on_wiphy_part, nullptr) : -NLE_NOMEM;
        if (err >= 0) {
            m = new_cmd(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP);
            err = m ? request(m, wlnl::on_if_part, nullptr) : -NLE_NOMEM;
        }
        if (err == -NLE_DUMP_INTR)
            continue;
        if (err < 0) {
            NL_LOG(0, "wlanif: nl80211 dump failed: %s", nl_geterror(err));
            return;
        }
        wlnl::dump_apply();
        return;
    }
    NL_LOG(0, "wlanif: nl80211 dump interrupted again and again; waiting for the next event");
}

// ---- the family and its groups ----

void family_gone()
{
    if (!N.family)
        return;
    NL_LOG(1, "wlanif: nl80211 family gone (cfg80211 unloaded), waiting for it to come back");
    if (N.config_grp)
        nl_socket_drop_membership(N.ev, N.config_grp);
    N.config_grp = 0;
    N.family = 0;
    N.dumped = 0;
    wl_radio_wrlock();
    for (int s = 0; s < WC_MAX_WIPHY; s++)
        if (wcs.wiphy[s].valid == 1)
            table_del_wiphy(s);
    wl_radio_wrunlock();
    wc_init_done_clear(0);
    if (N.hs == HS_DONE)
        N.hs = HS_WANT;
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
    if (!N.cmd)
        return -1;  // not started
    int id = family_id(N.cmd);
    if (id < 0)
        return -1;
    int grp = genl_ctrl_resolve_grp(N.cmd, NL80211_GENL_NAME, NL80211_MULTICAST_GROUP_CONFIG);
    if (grp < 0) {
        NL_LOG(0, "wlanif: nl80211 has no \"%s\" group: %s", NL80211_MULTICAST_GROUP_CONFIG,
               nl_geterror(grp));
        return -1;
    }
    int err = nl_socket_add_membership(N.ev, grp);
    if (err < 0) {
        NL_LOG(0, "wlanif: cannot join the nl80211 config group: %s", nl_geterror(err));
        return -1;
    }
    N.family = id;
    N.config_grp = grp;
    N.dumped = 0;
    NL_LOG(1, "wlanif: nl80211 family %d, config group %d", id, grp);
    return 0;
}

// ---- events ----

}  // namespace

namespace wlnl {

void dump_begin() { memset(&D, 0, offsetof(dump_state, w)); }

int dump_apply()
{
    if (D.bad) {
        NL_LOG(0,
               "wlanif: nl80211 dump dropped: %d malformed messages; the radio table is left as it "
               "was",
               D.bad);
        return -1;
    }
    bump(&N.n_dumps);
    NL_LOG(2, "wlanif: nl80211 dump: %d wiphys, %d interfaces", D.nw, D.ni);
    reconcile();
    N.dumped = 1;
    update_handshake();
    return 0;
}

link_state state() { return {N.family, N.resync, __atomic_load_n(&N.n_bad, __ATOMIC_RELAXED)}; }

void on_ctrl_event(nl_msg *msg)
{
    static const char what[] = "controller event";
    genlmsghdr *g = genl_of(msg, what);
    if (!g || (g->cmd != CTRL_CMD_NEWFAMILY && g->cmd != CTRL_CMD_DELFAMILY))
        return;
    nlattr *tb[CTRL_ATTR_MAX + 1];
    const char *why = nullptr;
    if (parse(tb, CTRL_ATTR_MAX, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), P.ctrl, &why) < 0) {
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
    } else if (!N.family && family_up() == 0) {
        N.resync = 1;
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
            N.resync = 1;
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
    int s = slot_of_wiphy(idx);
    if (g->cmd == NL80211_CMD_DEL_WIPHY) {
        if (s >= 0)
            table_del_wiphy(s);
        // A wiphy left out for want of a slot may have one now.
        if (s >= 0 && N.left_out && __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) > 0)
            N.resync = 1;
    } else if (g->cmd == NL80211_CMD_DEL_INTERFACE) {
        if (tb[NL80211_ATTR_IFINDEX])
            table_del_if(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
    } else if (tb[NL80211_ATTR_IFINDEX] && tb[NL80211_ATTR_IFNAME]) {
        if (s < 0) {
            N.resync = 1;  // an interface of a wiphy not known yet
        } else {
            char name[WC_IFACE_NAME_LEN];
            name_of(tb[NL80211_ATTR_IFNAME], name, sizeof name);
            if_data d = {};
            d.ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
            d.wiphy = idx;
            if (tb[NL80211_ATTR_IFTYPE])
                d.iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
            if (tb[NL80211_ATTR_MAC])
                memcpy(d.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
            // A renamed interface: the old name goes first.
            for (const auto &e : wcs.wiphy[s].ifs)
                if (e.valid == 1 && data_ifindex(e) == d.ifindex &&
                    strncmp(e.name, name, sizeof e.name) != 0) {
                    table_del_if(d.ifindex);
                    break;
                }
            table_put_if(s, name, d);
        }
    }
    wl_radio_wrunlock();
}

int on_event(nl_msg *msg, void *)
{
    // The handlers check the generic netlink header themselves.
    int type = nlmsg_hdr(msg)->nlmsg_type;
    if (type == GENL_ID_CTRL)
        on_ctrl_event(msg);
    else if (N.family && type == N.family)
        on_nl80211_event(msg);
    return NL_OK;
}

void resync_now()
{
    if (N.resync)
        full_dump();
    update_handshake();
}

}  // namespace wlnl

namespace {

void ev_on_fd(int, uint32_t, void *)
{
    pthread_mutex_lock(&nl_mu);
    // Everything queued is applied first; one dump then covers all the new
    // wiphys of the batch.
    for (int i = 0; i < 1024; i++) {
        int n = nl_recvmsgs_report(N.ev, N.ev_cb);
        if (n == -NLE_NOMEM) {
            // ENOBUFS: events were lost; only a full dump tells the truth.
            NL_LOG(1, "wlanif: nl80211 events lost (socket overrun, %llu so far), resynchronising",
                   (unsigned long long)bump(&N.n_overflow));
            N.resync = 1;
            continue;
        }
        if (n <= 0) {
            if (n < 0 && n != -NLE_AGAIN)
                NL_LOG(0, "wlanif: nl80211 event socket: %s", nl_geterror(n));
            break;
        }
    }
    wlnl::resync_now();
    pthread_mutex_unlock(&nl_mu);
}

void on_resync_timer(void *)
{
    pthread_mutex_lock(&nl_mu);
    N.resync_timer = 0;
    if (N.family && __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE) > 0)
        N.resync = 1;
    wlnl::resync_now();
    pthread_mutex_unlock(&nl_mu);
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

}  // namespace

extern "C" {

int wlnl_built(void) { return 1; }

int wlnl_family_present(void)
{
    nl_sock *s = nl_socket_alloc();
    if (!s)
        return 0;
    int ok = genl_connect(s) == 0 && family_id(s) >= 0;
    nl_socket_free(s);
    return ok;
}

int wlnl_init(void)
{
    pthread_mutex_lock(&nl_mu);
    if (N.inited) {
        pthread_mutex_unlock(&nl_mu);
        return 0;
    }
    N.ev = open_sock(1);
    N.cmd = open_sock(0);
    if (!N.ev || !N.cmd) {
        NL_LOG(0, "wlanif_init: cannot open the nl80211 sockets");
        pthread_mutex_unlock(&nl_mu);
        return -1;
    }
    N.inited = 1;
    N.hs = HS_WANT;
    N.vendor_id = env_u32("WCR_VENDOR_ID", 0);
    nl_socket_disable_seq_check(N.ev);
    nl_socket_modify_cb(N.ev, NL_CB_VALID, NL_CB_CUSTOM, wlnl::on_event, nullptr);
    N.ev_cb = nl_socket_get_cb(N.ev);
    int rcv = (int)env_u32("WCR_NL80211_RCVBUF", EV_RCVBUF_DEFAULT);
    int fd = nl_socket_get_fd(N.ev);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) < 0)
        nl_socket_set_buffer_size(N.ev, rcv, 0);
    nl_socket_disable_auto_ack(N.cmd);
    timeval tv = {CMD_TIMEOUT_S, 0};
    setsockopt(nl_socket_get_fd(N.cmd), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The controller's notifications tell when nl80211 comes and goes.
    int ctrl = genl_ctrl_resolve_grp(N.cmd, "nlctrl", "notify");
    int err = ctrl < 0 ? ctrl : nl_socket_add_membership(N.ev, ctrl);
    if (err < 0)
        NL_LOG(0, "wlanif_init: cannot follow the generic netlink controller: %s",
               nl_geterror(err));
    if (evloopFdAdd(0, fd, EPOLLIN, ev_on_fd, nullptr) < 0) {
        NL_LOG(0, "wlanif_init: cannot watch the nl80211 events: %s", strerror(errno));
        pthread_mutex_unlock(&nl_mu);
        return -1;
    }
    if (family_up() == 0)
        full_dump();
    else
        NL_LOG(1, "wlanif_init: nl80211 not offered by the kernel yet; waiting for cfg80211");
    pthread_mutex_unlock(&nl_mu);
    return 0;
}

int wlnl_reset_handshake(void)
{
    pthread_mutex_lock(&nl_mu);
    wc_init_done_clear(0);
    N.hs = HS_WANT;
    // The fresh dump runs on the main thread, which owns the sockets.
    if (N.resync_timer <= 0) {
        int t = evloopTimerAdd(0, 0, 0, on_resync_timer, nullptr);
        N.resync_timer = t > 0 ? t : 0;
        if (t <= 0)
            NL_LOG(0, "wlanif_reset_handshake: cannot schedule the nl80211 dump");
    }
    NL_LOG(1, "wlanif_reset_handshake: new nl80211 handshake when a wiphy is present");
    pthread_mutex_unlock(&nl_mu);
    return 0;
}

int wlnl_send(uint32_t src, uint32_t value, const void *payload, size_t len)
{
    static const char fn[] = "wlanif_send_service_nl_to_driver";
    pthread_mutex_lock(&nl_mu);
    int ret = -1;
    // The interface is looked up in the table, not with if_nametoindex:
    // for a name the kernel does not know (the driver is going) that ioctl
    // runs modprobe "netdev-<name>" and waits for it, on the main thread.
    char ifname[WC_NL_IFNAME_LEN + 1] = {};
    memcpy(ifname, wcs.nl_ifname, strnlen(wcs.nl_ifname, sizeof wcs.nl_ifname));
    uint32_t ifindex = 0;
    int slot = -1;
    if (N.family && ifname[0]) {
        wlanif_radio_rdlock();
        for (int s = 0; s < WC_MAX_WIPHY && slot < 0; s++)
            for (const auto &e : wcs.wiphy[s].ifs)
                if (wcs.wiphy[s].valid == 1 && e.valid == 1 &&
                    strncmp(e.name, ifname, sizeof e.name) == 0) {
                    slot = s;
                    ifindex = data_ifindex(e);
                    break;
                }
        wlanif_radio_unlock();
    }
    int listed = 0;
    if (slot >= 0)
        for (int i = 0; i < N.nvendor[slot]; i++)
            listed |=
                N.vendor[slot][i].vendor_id == N.vendor_id && N.vendor[slot][i].subcmd == value;
    if (slot < 0 || !listed || !N.vendor_id) {
        uint64_t c = bump(&N.n_refused);
        if ((c & (c - 1)) == 0)
            NL_LOG(1,
                   "%s: payload of service %u refused: %s%s vendor 0x%06x command %u (%llu so far)",
                   fn, src, slot < 0 ? "no wiphy holds interface " : "the driver does not list",
                   slot < 0 ? ifname : "", (unsigned)N.vendor_id, (unsigned)value,
                   (unsigned long long)c);
        pthread_mutex_unlock(&nl_mu);
        return -1;
    }
    nl_msg *m = new_cmd(NL80211_CMD_VENDOR, 0);
    const uint8_t *body = static_cast<const uint8_t *>(payload) + NLMSG_HDRLEN;
    size_t blen = len > NLMSG_HDRLEN ? len - NLMSG_HDRLEN : 0;
    if (!m || nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex) < 0 ||
        nla_put_u32(m, NL80211_ATTR_VENDOR_ID, N.vendor_id) < 0 ||
        nla_put_u32(m, NL80211_ATTR_VENDOR_SUBCMD, value) < 0 ||
        // The service's body is netlink attributes: handed on as nested
        // data, as cfg80211 wants it for a command with a policy.
        (blen && nla_put(m, NL80211_ATTR_VENDOR_DATA | NLA_F_NESTED, (int)blen, body) < 0)) {
        nlmsg_free(m);
        NL_LOG(0, "%s: payload of service %u (%zu bytes) does not fit a vendor command", fn, src,
               len);
        pthread_mutex_unlock(&nl_mu);
        return -1;
    }
    struct answer {
        int seen;
        uint32_t len;
        uint8_t head[16];
    } a = {0, 0, {}};
    int err = request(
        m,
        [](nl_msg *msg, void *arg) -> int {
            nlattr *tb[NL80211_ATTR_MAX + 1];
            auto *x = static_cast<answer *>(arg);
            if (parse_top(msg, tb, "vendor answer")) {
                x->seen = 1;
                nlattr *vd = tb[NL80211_ATTR_VENDOR_DATA];
                x->len = vd ? (uint32_t)nla_len(vd) : 0;
                if (vd)
                    memcpy(x->head, nla_data(vd),
                           x->len < sizeof x->head ? x->len : sizeof x->head);
            }
            return NL_OK;
        },
        &a);
    if (err < 0) {
        NL_LOG(0, "%s: vendor command %u of service %u failed: %s (%llu so far)", fn,
               (unsigned)value, src, nl_geterror(err), (unsigned long long)bump(&N.n_vendor_err));
    } else {
        char hex[2 * sizeof a.head + 1] = "";
        for (uint32_t i = 0; i < a.len && i < sizeof a.head; i++)
            snprintf(hex + 2 * i, 3, "%02x", a.head[i]);
        NL_LOG(2, "%s: vendor command %u of service %u answered (%s%u bytes: %s, %llu so far)", fn,
               (unsigned)value, src, a.seen ? "" : "no data, ", (unsigned)a.len, hex,
               (unsigned long long)bump(&N.n_vendor_ok));
        ret = 0;
    }
    pthread_mutex_unlock(&nl_mu);
    return ret;
}

size_t wlnl_describe(char *buf, size_t cap)
{
    pthread_mutex_lock(&nl_mu);
    static const char *hs[] = {"waiting", "complete", "held"};
    int n = snprintf(buf, cap,
                     "link nl80211 family=%d handshake=%s deinit_pending=%d dumps=%llu "
                     "vendor_ok=%llu vendor_err=%llu refused=%llu bad=%llu overruns=%llu\n",
                     N.family, hs[N.hs], N.hs == HS_HELD, (unsigned long long)N.n_dumps,
                     (unsigned long long)N.n_vendor_ok, (unsigned long long)N.n_vendor_err,
                     (unsigned long long)N.n_refused, (unsigned long long)N.n_bad,
                     (unsigned long long)N.n_overflow);
    size_t len = n < 0 ? 0 : (size_t)n >= cap ? cap - 1 : (size_t)n;
    wlanif_radio_rdlock();
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        if (wcs.wiphy[s].valid != 1)
            continue;
        for (int i = 0; i < N.nvendor[s] && len < cap; i++) {
            n = snprintf(buf + len, cap - len, "vendor slot=%d id=0x%06x subcmd=%u\n", s,
                         (unsigned)N.vendor[s][i].vendor_id, (unsigned)N.vendor[s][i].subcmd);
            len = n < 0 ? len : len + (size_t)n >= cap ? cap - 1 : len + (size_t)n;
        }
    }
    wlanif_radio_unlock();
    pthread_mutex_unlock(&nl_mu);
    return len;
}

}  // extern "C"
