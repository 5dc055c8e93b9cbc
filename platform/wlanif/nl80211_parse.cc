// SPDX-License-Identifier: MIT
// The nl80211 link: messages taken apart (nl80211_link.h).
//
// Every attribute is parsed with libnl's nla_parse against policies of the
// attributes the link uses; libnl's parser and its loops stop quietly at an
// attribute that runs past the end of its stream, so every stream
// (message, nest, list) must also end on a whole attribute. A malformed
// message is logged with the reason and a running count, and nothing of it
// is used; a dump that held one is not used at all (dump_apply). Main
// thread only, like every handler.
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "platform/dbg.h"
#include "wlanif/nl80211_link.h"
#include "wlcoord/state.h"
#include "lazy_table.h"

#define NL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace wlnl {

PLAT_LAZY_TABLE dump_state dump;

namespace {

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
        top[NL80211_ATTR_GENERATION] = {NLA_U32, 0, 4};
        // Names as long as the kernel allows them and their terminator; a
        // name longer than the table holds leaves only its object out.
        top[NL80211_ATTR_WIPHY_NAME] = {NLA_STRING, 2, NL80211_WIPHY_NAME_MAXLEN + 1};
        top[NL80211_ATTR_IFINDEX] = {NLA_U32, 0, 4};
        top[NL80211_ATTR_IFNAME] = {NLA_STRING, 2, IFNAMSIZ};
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
const policies policy;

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

int parse_nested(nlattr **tb, int max, nlattr *nest, const nla_policy *pol, const char **why)
{
    return parse(tb, max, static_cast<nlattr *>(nla_data(nest)), nla_len(nest), pol, why);
}

// Merges one band nest of a wiphy part into the band of that number (the
// split dump may spread a band's channels over several parts). -1 with
// `why` filled when the nest is malformed.
int band_add(dump_wiphy &w, int band, nlattr *ba, char *why, size_t cap)
{
    nlattr *tb[NL80211_BAND_ATTR_MAX + 1];
    const char *err = nullptr;
    if (parse_nested(tb, NL80211_BAND_ATTR_MAX, ba, policy.band, &err) < 0) {
        snprintf(why, cap, "band %d: %s", band, err);
        return -1;
    }
    // A band number the data's byte cannot hold is no band we know.
    if (band > UINT8_MAX)
        return 0;
    band_data *b = nullptr;
    uint64_t *seen = nullptr;
    for (int i = 0; i < w.nbands; i++)
        if (w.bands[i].band == band) {
            b = &w.bands[i];
            seen = w.channels_seen[i];
        }
    if (!b) {
        if (w.nbands == MAX_BANDS)
            return 0;
        seen = w.channels_seen[w.nbands];
        memset(seen, 0, sizeof w.channels_seen[0]);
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
            if (parse_nested(t, NL80211_BAND_IFTYPE_ATTR_MAX, it, policy.iftd, &err) < 0) {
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
            if (parse_nested(t, NL80211_FREQUENCY_ATTR_MAX, f, policy.freq, &err) < 0 ||
                (!t[NL80211_FREQUENCY_ATTR_FREQ] && (err = "no frequency"))) {
                snprintf(why, cap, "band %d: channel %d: %s", band, nla_type(f), err);
                return -1;
            }
            // A band of more channels than a band has: the index names
            // the channel (a count field of 16 bits).
            int ch = nla_type(f);
            if (ch >= MAX_CHANNELS) {
                snprintf(why, cap, "band %d: more than %d channels", band, MAX_CHANNELS);
                return -1;
            }
            uint64_t bit = 1ull << (ch % 64);
            if (seen[ch / 64] & bit)
                continue;  // a part sent again
            seen[ch / 64] |= bit;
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
    dump.bad++;
    bad(what, g->cmd, why);
    return NL_SKIP;
}

// Lines for malformed messages still allowed in this event, and how many
// were held back.
int bad_lines_left = BAD_LINES_PER_EVENT;
uint64_t bad_lines_held;

// One more malformed message: counted; true when its line may be logged.
bool bad_line()
{
    bump(&link.n_bad);
    link.in_sync = 0;  // what it said is not in the table
    if (bad_lines_left > 0) {
        bad_lines_left--;
        return true;
    }
    bad_lines_held++;
    return false;
}

// The objects left out for their names (nl80211_link.h), each with a hash
// of its name and the dump that last listed it. Bounded: past the bound
// the oldest entry goes, and at worst its object is logged once more.
constexpr int LEFT_OUT_MAX = 32;
struct left_entry {
    int used;
    left_kind kind;
    uint32_t id;
    uint32_t name_hash;
    uint32_t dump_gen;
    uint64_t order;
};
left_entry left[LEFT_OUT_MAX];
uint32_t dump_gen;  // dumps begun
uint64_t left_order;

uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *s; s++)
        h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

left_entry *left_find(left_kind kind, uint32_t id)
{
    for (auto &e : left)
        if (e.used && e.kind == kind && e.id == id)
            return &e;
    return nullptr;
}

// The top-level attributes of a part of a dump, or null when it is
// malformed (logged; the dump is then not used). A part flagged
// NLM_F_DUMP_INTR says the dump is interrupted (libnl-genl reports it as
// well, libnl-tiny does not).
genlmsghdr *dump_part(nl_msg *msg, nlattr **tb, const char *what)
{
    genlmsghdr *g = parse_top(msg, tb, what);
    if (!g)
        dump.bad++;
    else if (nlmsg_hdr(msg)->nlmsg_flags & NLM_F_DUMP_INTR)
        dump.interrupted = 1;
    return g;
}

// A part of the wiphy dump of another generation of the list than the
// first part: the list changed while the dump ran (the kernel resumes a
// dump by position in a list that new radios join at its head, so it may
// send some wiphys again and skip others, unflagged).
void generation_check(nlattr **tb)
{
    if (!tb[NL80211_ATTR_GENERATION])
        return;
    uint32_t gen = nla_get_u32(tb[NL80211_ATTR_GENERATION]);
    if (!dump.has_generation) {
        dump.generation = gen;
        dump.has_generation = 1;
    } else if (gen != dump.generation) {
        dump.interrupted = 1;
    }
}

}  // namespace

uint64_t bump(uint64_t *c) { return __atomic_add_fetch(c, 1, __ATOMIC_RELAXED); }

int bad(const char *what, unsigned cmd, const char *why)
{
    if (bad_line())
        NL_LOG(0, "wlanif: nl80211 %s (command %u) dropped: %s (%llu bad so far)", what, cmd, why,
               (unsigned long long)__atomic_load_n(&link.n_bad, __ATOMIC_RELAXED));
    return -1;
}

void bad_lines_end(const char *event)
{
    if (bad_lines_held)
        NL_LOG(0, "wlanif: nl80211 %s: %llu more malformed messages not logged (%llu bad so far)",
               event, (unsigned long long)bad_lines_held,
               (unsigned long long)__atomic_load_n(&link.n_bad, __ATOMIC_RELAXED));
    bad_lines_held = 0;
    bad_lines_left = BAD_LINES_PER_EVENT;
}

void left_out(left_kind kind, uint32_t id, const char *name)
{
    uint32_t h = name_hash(name);
    left_entry *e = left_find(kind, id);
    if (e && e->name_hash == h) {
        e->dump_gen = dump_gen;
        return;
    }
    if (!e) {
        e = &left[0];
        for (auto &x : left)
            if (!x.used || (e->used && x.order < e->order))
                e = &x;
    }
    *e = left_entry{1, kind, id, h, dump_gen, ++left_order};
    size_t n = strlen(name);
    if (kind == LEFT_WIPHY)
        NL_LOG(0,
               "wlanif: nl80211 wiphy %s (index %u) left out: its name has %zu characters, the "
               "table holds %d",
               name, (unsigned)id, n, WC_WIPHY_NAME_LEN - 1);
    else
        NL_LOG(0,
               "wlanif: nl80211 interface %s (ifindex %u) left out: its name has %zu characters, "
               "the table holds %d",
               name, (unsigned)id, n, WC_IFACE_NAME_LEN - 1);
}

void left_out_forget(left_kind kind, uint32_t id)
{
    if (left_entry *e = left_find(kind, id))
        e->used = 0;
}

bool left_out_has(left_kind kind, uint32_t id) { return left_find(kind, id) != nullptr; }

void left_out_sweep()
{
    for (auto &e : left)
        if (e.used && e.dump_gen != dump_gen)
            e.used = 0;
}

// libnl hands on any message of at least a netlink header.
genlmsghdr *genl_of(nl_msg *msg, const char *what)
{
    nlmsghdr *h = nlmsg_hdr(msg);
    if (!genlmsg_valid_hdr(h, 0)) {
        if (bad_line())
            NL_LOG(0,
                   "wlanif: nl80211 %s (%u bytes) dropped: shorter than its generic netlink "
                   "header (%llu bad so far)",
                   what, (unsigned)h->nlmsg_len,
                   (unsigned long long)__atomic_load_n(&link.n_bad, __ATOMIC_RELAXED));
        return nullptr;
    }
    return static_cast<genlmsghdr *>(nlmsg_data(h));
}

int parse(nlattr **tb, int max, nlattr *head, int len, const nla_policy *pol, const char **why)
{
    // Checked first: libnl-tiny's parser reports bytes left over on
    // standard error.
    if (!whole(head, len)) {
        *why = "truncated attribute";
        return -1;
    }
    int err = nla_parse(tb, max, head, len, const_cast<nla_policy *>(pol));
    if (err < 0) {
        // libnl does not say which attribute broke the policy: the first
        // that breaks it alone.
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
    return 0;
}

genlmsghdr *parse_top(nl_msg *msg, nlattr **tb, const char *what)
{
    genlmsghdr *g = genl_of(msg, what);
    const char *why = nullptr;
    if (g && parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), policy.top,
                   &why) < 0) {
        bad(what, g->cmd, why);
        g = nullptr;
    }
    return g;
}

int parse_ctrl(nlattr **tb, genlmsghdr *g, const char **why)
{
    return parse(tb, CTRL_ATTR_MAX, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), policy.ctrl,
                 why);
}

size_t name_of(const nlattr *a, char *out, size_t cap)
{
    size_t n = strnlen(static_cast<const char *>(nla_data(a)), (size_t)nla_len(a));
    size_t copy = n < cap ? n : 0;
    memcpy(out, nla_data(a), copy);
    out[copy] = '\0';
    return n;
}

void dump_begin()
{
    memset(&dump, 0, offsetof(dump_state, w));
    dump_gen++;
}

int on_wiphy_part(nl_msg *msg, void *)
{
    static const char what[] = "wiphy dump";
    nlattr *tb[NL80211_ATTR_MAX + 1];
    genlmsghdr *g = dump_part(msg, tb, what);
    if (!g)
        return NL_SKIP;
    generation_check(tb);
    if (!tb[NL80211_ATTR_WIPHY] || !tb[NL80211_ATTR_WIPHY_NAME])
        return NL_SKIP;
    uint32_t idx = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    char why[160];
    // The table stores the index signed, and -1 marks a removed slot.
    if (idx > INT32_MAX) {
        snprintf(why, sizeof why, "wiphy index %u out of range", (unsigned)idx);
        return dump_bad(what, g, why);
    }
    char name[WC_WIPHY_NAME_LEN];
    if (name_of(tb[NL80211_ATTR_WIPHY_NAME], name, sizeof name) >= sizeof name) {
        left_out(LEFT_WIPHY, idx, static_cast<const char *>(nla_data(tb[NL80211_ATTR_WIPHY_NAME])));
        return NL_SKIP;
    }
    left_out_forget(LEFT_WIPHY, idx);
    dump_wiphy *w = nullptr;
    for (int i = 0; i < dump.nw; i++) {
        if (dump.w[i].idx == idx)
            w = &dump.w[i];
        else if (strcmp(dump.w[i].name, name) == 0) {
            snprintf(why, sizeof why, "wiphy %s has indexes %u and %u", name,
                     (unsigned)dump.w[i].idx, (unsigned)idx);
            return dump_bad(what, g, why);
        }
    }
    if (w && strcmp(w->name, name) != 0) {
        snprintf(why, sizeof why, "wiphy %u is named %s and %s", (unsigned)idx, w->name, name);
        return dump_bad(what, g, why);
    }
    if (!w) {
        if (dump.nw == MAX_DUMP_WIPHY)
            return NL_SKIP;
        w = &dump.w[dump.nw++];
        // The channel maps are cleared as their bands come.
        memset(w, 0, offsetof(dump_wiphy, channels_seen));
        w->nvendor = 0;
        w->idx = idx;
        memcpy(w->name, name, sizeof name);
    }
    if (tb[NL80211_ATTR_WIPHY_BANDS]) {
        nlattr *ba;
        int rem;
        nla_for_each_nested(ba, tb[NL80211_ATTR_WIPHY_BANDS], rem)
        {
            if (band_add(*w, nla_type(ba), ba, why, sizeof why) < 0)
                return dump_bad(what, g, why);
        }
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
    genlmsghdr *g = dump_part(msg, tb, what);
    if (!g)
        return NL_SKIP;
    // Interfaces without a netdev (P2P device, NAN) have no name: not ours.
    if (!tb[NL80211_ATTR_IFINDEX] || !tb[NL80211_ATTR_IFNAME] || !tb[NL80211_ATTR_WIPHY] ||
        dump.ni == MAX_DUMP_IF)
        return NL_SKIP;
    uint32_t ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    char name[WC_IFACE_NAME_LEN];
    if (name_of(tb[NL80211_ATTR_IFNAME], name, sizeof name) >= sizeof name) {
        left_out(LEFT_IF, ifindex, static_cast<const char *>(nla_data(tb[NL80211_ATTR_IFNAME])));
        return NL_SKIP;
    }
    left_out_forget(LEFT_IF, ifindex);
    // Each is unique in the kernel; the table would hold both. The same
    // interface again is a part sent again (a resumed dump).
    uint32_t wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    for (int k = 0; k < dump.ni; k++) {
        bool same_index = dump.i[k].d.ifindex == ifindex;
        bool same_name = strcmp(dump.i[k].name, name) == 0;
        if (same_index && same_name && dump.i[k].d.wiphy == wiphy)
            return NL_SKIP;
        if (same_index || same_name) {
            char why[96];
            snprintf(why, sizeof why, "interface %s (ifindex %u) listed twice", name,
                     (unsigned)ifindex);
            return dump_bad(what, g, why);
        }
    }
    dump_if &i = dump.i[dump.ni++];
    memset(&i, 0, sizeof i);
    memcpy(i.name, name, sizeof name);
    i.d.ifindex = ifindex;
    i.d.wiphy = wiphy;
    if (tb[NL80211_ATTR_IFTYPE])
        i.d.iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
    if (tb[NL80211_ATTR_MAC])
        memcpy(i.d.mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
    return NL_OK;
}

}  // namespace wlnl
