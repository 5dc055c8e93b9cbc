// SPDX-License-Identifier: MIT
// The nl80211 link: service payloads as vendor commands (nl80211_link.h).
//
// A payload goes to the kernel as NL80211_CMD_VENDOR on the interface named
// by NetlinkInterface, with the vendor id of WCR_VENDOR_ID and the
// message's value as sub-command, only when the wiphy of that interface
// lists that command in the dump (anything else is refused here, without
// reaching the kernel). The kernel answers within the request; its reason
// for a refusal (extended ACK) is logged with the error.
#include <stdio.h>
#include <string.h>

#include "platform/dbg.h"
#include "platform/wlanif.h"
#include "wlanif/nl80211_link.h"
#include "wlcoord/state.h"

#define NL_LOG(level, ...) Dbgf(wcs.dbg, 0, (level), __VA_ARGS__)

namespace wlnl {

namespace {

// The first 16 bytes of the driver's answer, for the log.
struct answer {
    int seen;
    uint32_t len;
    uint8_t head[16];
};

int on_answer(nl_msg *msg, void *arg)
{
    nlattr *tb[NL80211_ATTR_MAX + 1];
    auto *x = static_cast<answer *>(arg);
    if (parse_top(msg, tb, "vendor answer")) {
        x->seen = 1;
        nlattr *vd = tb[NL80211_ATTR_VENDOR_DATA];
        x->len = vd ? (uint32_t)nla_len(vd) : 0;
        if (vd)
            memcpy(x->head, nla_data(vd), x->len < sizeof x->head ? x->len : sizeof x->head);
    }
    return NL_OK;
}

// The slot and ifindex of the configured interface in the table; -1 when
// no valid wiphy holds it. The interface is looked up in the table, not
// with if_nametoindex: for a name the kernel does not know (the driver is
// going) that ioctl runs modprobe "netdev-<name>" and waits for it, on the
// main thread.
int find_interface(const char *ifname, uint32_t *ifindex)
{
    int slot = -1;
    wlanif_radio_rdlock();
    for (int s = 0; s < WC_MAX_WIPHY && slot < 0; s++)
        for (const auto &e : wcs.wiphy[s].ifs)
            if (wcs.wiphy[s].valid == 1 && e.valid == 1 &&
                strncmp(e.name, ifname, sizeof e.name) == 0) {
                slot = s;
                *ifindex = data_ifindex(e);
                break;
            }
    wlanif_radio_unlock();
    return slot;
}

}  // namespace

int vendor_send(uint32_t src, uint32_t value, const void *payload, size_t len)
{
    static const char fn[] = "wlanif_send_service_nl_to_driver";
    pthread_mutex_lock(&link_mu);
    char ifname[WC_NL_IFNAME_LEN + 1] = {};
    memcpy(ifname, wcs.nl_ifname, strnlen(wcs.nl_ifname, sizeof wcs.nl_ifname));
    uint32_t ifindex = 0;
    int slot = link.family && ifname[0] ? find_interface(ifname, &ifindex) : -1;
    int listed = 0;
    if (slot >= 0)
        for (int i = 0; i < link.nvendor[slot]; i++)
            listed |= link.vendor[slot][i].vendor_id == link.vendor_id &&
                      link.vendor[slot][i].subcmd == value;
    if (slot < 0 || !listed || !link.vendor_id) {
        uint64_t c = bump(&link.n_refused);
        if ((c & (c - 1)) == 0)
            NL_LOG(1,
                   "%s: payload of service %u refused: %s%s vendor 0x%06x command %u (%llu so far)",
                   fn, src, slot < 0 ? "no wiphy holds interface " : "the driver does not list",
                   slot < 0 ? ifname : "", (unsigned)link.vendor_id, (unsigned)value,
                   (unsigned long long)c);
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    nl_msg *m = new_cmd(NL80211_CMD_VENDOR, 0);
    const uint8_t *body = static_cast<const uint8_t *>(payload) + NLMSG_HDRLEN;
    size_t blen = len > NLMSG_HDRLEN ? len - NLMSG_HDRLEN : 0;
    if (!m || nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex) < 0 ||
        nla_put_u32(m, NL80211_ATTR_VENDOR_ID, link.vendor_id) < 0 ||
        nla_put_u32(m, NL80211_ATTR_VENDOR_SUBCMD, value) < 0 ||
        // The service's body is netlink attributes: handed on as nested
        // data, as cfg80211 wants it for a command with a policy.
        (blen && nla_put(m, NL80211_ATTR_VENDOR_DATA | NLA_F_NESTED, (int)blen, body) < 0)) {
        nlmsg_free(m);
        NL_LOG(0, "%s: payload of service %u (%zu bytes) does not fit a vendor command", fn, src,
               len);
        pthread_mutex_unlock(&link_mu);
        return -1;
    }
    answer a = {0, 0, {}};
    char why[128];
    int err = request(m, on_answer, &a, why, sizeof why);
    int ret = -1;
    if (err < 0) {
        NL_LOG(0, "%s: vendor command %u of service %u failed: %s%s%s%s (%llu so far)", fn,
               (unsigned)value, src, nl_geterror(err), why[0] ? " (kernel: " : "", why,
               why[0] ? ")" : "", (unsigned long long)bump(&link.n_vendor_err));
    } else {
        char hex[2 * sizeof a.head + 1] = "";
        for (uint32_t i = 0; i < a.len && i < sizeof a.head; i++)
            snprintf(hex + 2 * i, 3, "%02x", a.head[i]);
        NL_LOG(2, "%s: vendor command %u of service %u answered (%s%u bytes: %s, %llu so far)", fn,
               (unsigned)value, src, a.seen ? "" : "no data, ", (unsigned)a.len, hex,
               (unsigned long long)bump(&link.n_vendor_ok));
        ret = 0;
    }
    pthread_mutex_unlock(&link_mu);
    return ret;
}

size_t vendor_describe(char *buf, size_t len, size_t cap)
{
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        if (wcs.wiphy[s].valid != 1)
            continue;
        for (int i = 0; i < link.nvendor[s] && len < cap; i++) {
            int n =
                snprintf(buf + len, cap - len, "vendor slot=%d id=0x%06x subcmd=%u\n", s,
                         (unsigned)link.vendor[s][i].vendor_id, (unsigned)link.vendor[s][i].subcmd);
            len = n < 0 ? len : len + (size_t)n >= cap ? cap - 1 : len + (size_t)n;
        }
    }
    return len;
}

}  // namespace wlnl
