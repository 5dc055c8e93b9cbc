// SPDX-License-Identifier: MIT
// Netlink messages for the host tests of the nl80211 link: libnl's
// builders, plus raw bytes where a builder would refuse (an attribute that
// runs past the end), handed over as libnl's receive path does.
#pragma once

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <string.h>

#include <functional>
#include <vector>

namespace wct {

constexpr int FAMILY = 0x22;

// A message under construction: libnl's builders, plus raw bytes where a
// builder would refuse (an attribute that runs past the end).
class Msg {
public:
    explicit Msg(uint8_t cmd, int type = FAMILY, size_t size = 16384)
    {
        m_ = nlmsg_alloc_size(size);
        genlmsg_put(m_, 0, 0, type, 0, 0, cmd, 0);
    }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    ~Msg() { nlmsg_free(m_); }
    nl_msg *get() { return m_; }

    Msg &u32(int type, uint32_t v) { nla_put_u32(m_, type, v); return *this; }
    Msg &u16(int type, uint16_t v) { nla_put_u16(m_, type, v); return *this; }
    Msg &str(int type, const char *s) { nla_put_string(m_, type, s); return *this; }
    Msg &raw(int type, const void *p, int len) { nla_put(m_, type, len, p); return *this; }
    Msg &bytes(int type, std::initializer_list<uint8_t> b)
    {
        std::vector<uint8_t> v(b);
        return raw(type, v.data(), (int)v.size());
    }
    Msg &flag(int type) { nla_put_flag(m_, type); return *this; }
    Msg &nest(int type, const std::function<void(Msg &)> &body)
    {
        nlattr *n = nla_nest_start(m_, type);
        body(*this);
        nla_nest_end(m_, n);
        return *this;
    }
    // An attribute header that claims `claim` bytes of data with only
    // `have` bytes after it: the end of the message.
    Msg &cut(int type, uint16_t claim, uint16_t have)
    {
        nlattr h = {(uint16_t)(NLA_HDRLEN + claim), (uint16_t)type};
        std::vector<uint8_t> v(sizeof h + have, 0xab);
        memcpy(v.data(), &h, sizeof h);
        nlmsg_append(m_, v.data(), v.size(), 0);
        return *this;
    }
    // Bytes after the last attribute, too few for a header.
    Msg &tail(size_t n)
    {
        std::vector<uint8_t> v(n, 0);
        nlmsg_append(m_, v.data(), v.size(), 0);
        return *this;
    }
    // As libnl's receive path hands it over: a copy of exactly the message.
    nl_msg *received() { return nlmsg_convert(nlmsg_hdr(m_)); }

private:
    nl_msg *m_;
};

// A message of `len` bytes that holds only a netlink header (and a part of
// the generic netlink one).
nl_msg *bare_header(int type, uint32_t len)
{
    std::vector<uint8_t> b(NLMSG_ALIGN(len), 0);
    nlmsghdr h = {len, (uint16_t)type, 0, 0, 0};
    memcpy(b.data(), &h, sizeof h);
    return nlmsg_convert(reinterpret_cast<nlmsghdr *>(b.data()));
}

} // namespace wct
