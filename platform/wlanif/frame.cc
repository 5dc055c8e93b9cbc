// SPDX-License-Identifier: MIT
// Frames of the driver link: parser and builder (see frame.h).
#include "wlanif/frame.h"

#include <linux/netlink.h>
#include <string.h>

namespace {

enum attr_kind : uint8_t { K_NONE, K_U32, K_STR, K_BIN, K_NEST };

// In `take_attr`, `len` is compared for K_U32 and K_BIN alone; strings are bounded by the array
// they are copied to, and a nest by `parse_bands`.
struct attr_policy {
    attr_kind kind;
    uint16_t len;  // K_STR: largest length with the terminator; K_BIN: exact length
};

// What each attribute may hold. Unknown attributes are skipped, so that a
// newer driver can add some.
constexpr attr_policy policy[WCDL_A_MAX] = {
    {K_NONE, 0},
    {K_U32, 4},                  // VERSION
    {K_STR, WC_WIPHY_NAME_LEN},  // WIPHY_NAME
    {K_U32, 4},                  // WIPHY_INDEX
    {K_NEST, 0},                 // BANDS
    {K_STR, WC_IFACE_NAME_LEN},  // IFNAME
    {K_BIN, WCDL_IF_DATA_LEN},   // IF_DATA
    {K_U32, 4},                  // SYNCED
};

constexpr uint32_t bit(int a) { return 1u << a; }

struct type_rule {
    uint16_t type;
    uint32_t required;
};

// `required` lists what a type cannot do without; other known attributes are accepted in any
// attribute message and show in `present`. PAYLOAD is listed so that its type is known; it carries
// no attributes.
constexpr type_rule rules[] = {
    {WCDL_HELLO, bit(WCDL_A_VERSION)},
    {WCDL_HELLO_ACK, bit(WCDL_A_VERSION)},
    {WCDL_WIPHY_NEW, bit(WCDL_A_WIPHY_NAME) | bit(WCDL_A_WIPHY_INDEX)},
    {WCDL_WIPHY_DEL, bit(WCDL_A_WIPHY_NAME)},
    {WCDL_IF_NEW, bit(WCDL_A_WIPHY_INDEX) | bit(WCDL_A_IFNAME)},
    {WCDL_IF_DEL, bit(WCDL_A_WIPHY_NAME) | bit(WCDL_A_IFNAME)},
    {WCDL_PAYLOAD, 0},
};

// Fields are in host byte order, as in netlink.
uint16_t get16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Steps through attributes in [p, p + len). Returns 1 with the attribute's
// type and payload, 0 at the end, -1 for a malformed header.
int attr_next(const uint8_t *p, size_t len, size_t *off, uint16_t *type, const uint8_t **data,
              size_t *dlen, const char **err)
{
    if (*off >= len)
        return 0;
    size_t rem = len - *off;
    if (rem < NLA_HDRLEN) {
        *err = "truncated attribute header";
        return -1;
    }
    uint16_t alen = get16(p + *off);
    if (alen < NLA_HDRLEN) {
        *err = "attribute length below its header";
        return -1;
    }
    if (alen > rem) {
        *err = "attribute length past the end of the message";
        return -1;
    }
    *type = (uint16_t)(get16(p + *off + 2) & NLA_TYPE_MASK);
    *data = p + *off + NLA_HDRLEN;
    *dlen = alen - NLA_HDRLEN;
    // The last attribute may come without its padding, so the step is capped at what is left: a
    // length of 6 moves 8 bytes, or 6 when only 6 remain. A length is at least 4 here, so the walk
    // always advances.
    size_t adv = NLA_ALIGN((size_t)alen);
    *off += adv < rem ? adv : rem;
    return 1;
}

// Restarts the count, so a second BANDS attribute replaces the first. An empty nest is accepted
// and gives 0 bands.
int parse_bands(const uint8_t *p, size_t len, wcdl_msg *m, const char **err)
{
    size_t off = 0;
    uint16_t type;
    const uint8_t *data;
    size_t dlen;
    int r;
    m->nbands = 0;
    while ((r = attr_next(p, len, &off, &type, &data, &dlen, err)) == 1) {
        // Stricter than the top level: an unknown attribute inside the nest refuses the message
        // instead of being skipped.
        if (type != WCDL_A_BAND || dlen != WCDL_BAND_LEN) {
            *err = "band is not a 24-byte BAND attribute";
            return -1;
        }
        if (m->nbands == WCDL_MAX_BANDS) {
            *err = "too many bands";
            return -1;
        }
        memcpy(m->bands[m->nbands++], data, WCDL_BAND_LEN);
    }
    return r;
}

// Copies a terminated string attribute of 1..cap-1 characters into dst.
int take_str(char *dst, size_t cap, int32_t *outlen, const uint8_t *data, size_t dlen,
             const char **err)
{
    // `dlen` counts the terminator: "phy0" arrives as 5 bytes and gives a length of 4. An empty
    // string (1 byte) is refused.
    if (dlen < 2 || dlen > cap) {
        *err = "string attribute of bad length";
        return -1;
    }
    // With the only NUL at the end, `strlen` of the copy agrees with `*outlen`.
    if (data[dlen - 1] != '\0' || memchr(data, '\0', dlen - 1)) {
        *err = "string attribute not terminated at its end";
        return -1;
    }
    memcpy(dst, data, dlen);
    *outlen = (int32_t)(dlen - 1);
    return 0;
}

// `type` indexes `policy`, so the caller must have ruled out values from WCDL_A_MAX up.
int take_attr(uint16_t type, const uint8_t *data, size_t dlen, wcdl_msg *m, const char **err)
{
    const attr_policy &pol = policy[type];
    switch (pol.kind) {
    // The fixed-size reads in the second switch check no length themselves, so it must be exact
    // before they run.
    case K_U32:
    case K_BIN:
        if (dlen != pol.len) {
            *err = "attribute of bad length";
            return -1;
        }
        break;
    default:
        break;
    }
    switch (type) {
    case WCDL_A_VERSION:
        m->version = get32(data);
        return 0;
    case WCDL_A_WIPHY_NAME:
        return take_str(m->wiphy, sizeof m->wiphy, &m->wiphy_len, data, dlen, err);
    case WCDL_A_WIPHY_INDEX:
        m->wiphy_index = (int32_t)get32(data);
        return 0;
    case WCDL_A_BANDS:
        return parse_bands(data, dlen, m, err);
    case WCDL_A_IFNAME:
        return take_str(m->ifname, sizeof m->ifname, &m->ifname_len, data, dlen, err);
    case WCDL_A_IF_DATA:
        memcpy(m->if_data, data, WCDL_IF_DATA_LEN);
        return 0;
    case WCDL_A_SYNCED:
        m->synced = get32(data);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

int wcdl_next(const uint8_t *buf, size_t len, size_t *off, size_t *msg_off, size_t *msg_len,
              const char **err)
{
    if (*off >= len)
        return 0;
    size_t rem = len - *off;
    if (rem < NLMSG_HDRLEN) {
        *err = "truncated message header";
        return -1;
    }
    uint32_t mlen = get32(buf + *off);
    if (mlen < NLMSG_HDRLEN) {
        *err = "message length below its header";
        return -1;
    }
    if (mlen > rem) {
        *err = "message length past the end of the frame";
        return -1;
    }
    *msg_off = *off;
    *msg_len = mlen;
    // Messages start on 4-byte boundaries: after one of 45 bytes the next is at 48. The last may
    // lack its pad, hence the cap at `rem`.
    size_t adv = NLMSG_ALIGN((size_t)mlen);
    *off += adv < rem ? adv : rem;
    return 1;
}

// `*m` is cleared first, so an absent attribute reads as zero; `present` tells it from a zero that
// was sent. After -1, `*m` may be partly filled.
int wcdl_parse(const uint8_t *msg, size_t len, wcdl_msg *m, const char **err)
{
    memset(m, 0, sizeof *m);
    // `len` must be the message's own length, without the pad that follows it. The size test comes
    // first because `get32` needs 4 bytes.
    if (len < NLMSG_HDRLEN || get32(msg) != len) {
        *err = "message length does not match";
        return -1;
    }
    m->type = get16(msg + 4);
    m->seq = get32(msg + 8);

    const type_rule *rule = nullptr;
    for (const type_rule &r : rules)
        if (r.type == m->type)
            rule = &r;
    if (!rule) {
        *err = "unknown message type";
        return -1;
    }

    // The body is not a list of attributes, so it must leave before the loop below. A 44-byte
    // message gives 44 - 16 - 8 = 20 payload bytes; the netlink header inside them is not checked
    // here.
    if (m->type == WCDL_PAYLOAD) {
        if (len < NLMSG_HDRLEN + sizeof(wcdl_payload_hdr)) {
            *err = "payload message without its header";
            return -1;
        }
        m->src = get32(msg + NLMSG_HDRLEN);
        m->value = get32(msg + NLMSG_HDRLEN + 4);
        // Not copied: valid only as long as the caller's buffer is.
        m->payload = msg + NLMSG_HDRLEN + sizeof(wcdl_payload_hdr);
        m->payload_len = (uint32_t)(len - NLMSG_HDRLEN - sizeof(wcdl_payload_hdr));
        return 0;
    }

    const uint8_t *attrs = msg + NLMSG_HDRLEN;
    size_t alen = len - NLMSG_HDRLEN;
    size_t off = 0;
    uint16_t type;
    const uint8_t *data;
    size_t dlen;
    int r;
    // Attributes may come in any order; of a repeated one, the last value stays.
    while ((r = attr_next(attrs, alen, &off, &type, &data, &dlen, err)) == 1) {
        if (type == WCDL_A_UNSPEC || type >= WCDL_A_MAX)
            continue;
        if (take_attr(type, data, dlen, m, err) < 0)
            return -1;
        m->present |= bit(type);
    }
    if (r < 0)
        return -1;
    // WIPHY_NEW needs bits 2 and 3, 4 + 8 = 12. A name alone gives 4 and is refused; name, index
    // and BANDS give 28, and 28 & 12 is 12.
    if ((m->present & rule->required) != rule->required) {
        *err = "required attribute missing";
        return -1;
    }
    return 0;
}

// The result may be less than `len`, when the buffer is larger than the message. 0 can only mean
// an error, as a valid length is at least the header's.
size_t wcdl_check_service_nl(const void *payload, size_t len, const char **err)
{
    if (!payload || len < NLMSG_HDRLEN) {
        *err = "buffer shorter than a netlink header";
        return 0;
    }
    uint32_t mlen = get32(static_cast<const uint8_t *>(payload));
    if (mlen < NLMSG_HDRLEN) {
        *err = "netlink length below its header";
        return 0;
    }
    if (mlen > len) {
        *err = "netlink length past the end of the buffer";
        return 0;
    }
    return mlen;
}

// ---- builder ----

namespace {

uint8_t *reserve(wcdl_buf *w, size_t n)
{
    // Compared by subtraction, since `len + n` could wrap; this relies on `len` never exceeding
    // `cap`.
    if (w->err || n > w->cap - w->len) {
        w->err = 1;
        return nullptr;
    }
    uint8_t *p = w->b + w->len;
    // Padding and header fields that no one sets afterwards go out as zero.
    memset(p, 0, n);
    w->len += n;
    return p;
}

void set16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }
void set32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

void wcdl_begin(wcdl_buf *w, uint16_t type, uint32_t seq)
{
    // `wcdl_end` measures the message from here; until then its length field is 0.
    w->msg = w->len;
    uint8_t *h = reserve(w, NLMSG_HDRLEN);
    if (!h)
        return;
    set16(h + 4, type);
    set32(h + 8, seq);
}

void wcdl_put(wcdl_buf *w, uint16_t attr, const void *data, size_t len)
{
    // The attribute length is 16 bits and includes the 4-byte header, so data may have at most
    // 65531 bytes.
    if (len > 0xffffu - NLA_HDRLEN) {
        w->err = 1;
        return;
    }
    // Padding is reserved but not counted in the length: 5 data bytes take 12 and state 9.
    uint8_t *a = reserve(w, NLA_ALIGN(NLA_HDRLEN + len));
    if (!a)
        return;
    set16(a, (uint16_t)(NLA_HDRLEN + len));
    set16(a + 2, attr);
    if (len)
        memcpy(a + NLA_HDRLEN, data, len);
}

void wcdl_put_u32(wcdl_buf *w, uint16_t attr, uint32_t v) { wcdl_put(w, attr, &v, sizeof v); }

// Sends the terminator too, which `take_str` insists on.
void wcdl_put_str(wcdl_buf *w, uint16_t attr, const char *s)
{
    wcdl_put(w, attr, s, strlen(s) + 1);
}

// Returns the offset that `wcdl_nest_end` needs to fill in the length. After an overflow the
// offset has no header behind it, and `wcdl_nest_end` then writes nothing.
size_t wcdl_nest_begin(wcdl_buf *w, uint16_t attr)
{
    size_t at = w->len;
    uint8_t *a = reserve(w, NLA_HDRLEN);
    if (a)
        set16(a + 2, (uint16_t)(attr | NLA_F_NESTED));
    return at;
}

void wcdl_nest_end(wcdl_buf *w, size_t at)
{
    if (w->err)
        return;
    // Includes the nest's own header: two 24-byte bands give 4 + 2 * 28 = 60.
    size_t n = w->len - at;
    if (n > 0xffffu) {
        w->err = 1;
        return;
    }
    set16(w->b + at, (uint16_t)n);
}

// Adds neither header nor padding, so consecutive calls join without a gap.
void wcdl_put_raw(wcdl_buf *w, const void *data, size_t len)
{
    uint8_t *p = reserve(w, len);
    if (p && len)
        memcpy(p, data, len);
}

int wcdl_end(wcdl_buf *w)
{
    if (w->err)
        return -1;
    // Taken before the pad is added: 16 + 8 + 21 bytes state 45, and 3 more follow.
    set32(w->b + w->msg, (uint32_t)(w->len - w->msg));
    // Pad so that a following message starts aligned; the pad is not part
    // of this message's length.
    size_t pad = NLMSG_ALIGN(w->len) - w->len;
    // A pad that does not fit is left out, as the message is already complete; calling `reserve`
    // regardless would set `err`.
    if (pad <= w->cap - w->len)
        reserve(w, pad);
    return 0;
}
