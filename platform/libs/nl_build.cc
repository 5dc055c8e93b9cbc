// SPDX-License-Identifier: MIT
// Netlink-style driver payloads for the services (see plat_nl_build).
#include <linux/netlink.h>
#include <string.h>

#include "libs_internal.h"
#include "platform/md.h"
#include "platform/nl_build.h"

namespace {

constexpr size_t NL_PAYLOAD_MAX = 65536;

}  // namespace

// Works in two passes: the first validates and sizes everything, so the second can write without
// bounds checks. With n 0 the result is a bare header.
void *plat_nl_build(uint16_t type, uint32_t src, const plat_nl_attr *attrs, unsigned n)
{
    if (n > 0 && !attrs)
        return nullptr;
    size_t len = NLMSG_HDRLEN;
    for (unsigned i = 0; i < n; ++i) {
        // nla_len is 16 bits wide and includes the attribute header, so the data must leave room
        // for it.
        if (attrs[i].len > 0xffffu - NLA_HDRLEN || (attrs[i].len && !attrs[i].data))
            return nullptr;
        len += NLA_ALIGN(NLA_HDRLEN + (size_t)attrs[i].len);
        if (len > NL_PAYLOAD_MAX)
            return nullptr;
    }
    auto *buf = static_cast<unsigned char *>(md_payload_alloc(len));
    if (!buf)
        return nullptr;
    memset(buf, 0, len);  // padding bytes go out zeroed
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    h->nlmsg_len = (uint32_t)len;
    h->nlmsg_type = type;
    h->nlmsg_pid = src;
    size_t off = NLMSG_HDRLEN;
    for (unsigned i = 0; i < n; ++i) {
        auto *a = reinterpret_cast<nlattr *>(buf + off);
        a->nla_len = (uint16_t)(NLA_HDRLEN + attrs[i].len);
        a->nla_type = attrs[i].type;
        if (attrs[i].len)
            memcpy(buf + off + NLA_HDRLEN, attrs[i].data, attrs[i].len);
        // Rounds up as the sizing pass did, keeping both in step: 5 data bytes give nla_len 9 but
        // advance off by 12.
        off += NLA_ALIGN(a->nla_len);
    }
    return buf;
}
