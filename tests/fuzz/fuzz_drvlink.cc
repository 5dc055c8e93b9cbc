// SPDX-License-Identifier: MIT
// Frames of the driver link as the daemon receives them: every message of a
// packet is stepped through and parsed; whatever is accepted is checked to
// stay within the packet and within the fields it is copied to.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "wlanif/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > WCDL_MAX_FRAME)
        return 0;
    size_t off = 0, moff, mlen;
    const char *err = nullptr;
    int r;
    while ((r = wcdl_next(data, size, &off, &moff, &mlen, &err)) == 1) {
        if (moff + mlen > size)
            __builtin_trap();
        wcdl_msg m;
        if (wcdl_parse(data + moff, mlen, &m, &err) < 0) {
            if (!err)
                __builtin_trap();
            continue;
        }
        if (m.present & (1u << WCDL_A_WIPHY_NAME))
            if (strlen(m.wiphy) != (size_t)m.wiphy_len || m.wiphy_len >= WC_WIPHY_NAME_LEN)
                __builtin_trap();
        if (m.present & (1u << WCDL_A_IFNAME))
            if (strlen(m.ifname) != (size_t)m.ifname_len || m.ifname_len >= WC_IFACE_NAME_LEN)
                __builtin_trap();
        if (m.nbands > WCDL_MAX_BANDS)
            __builtin_trap();
        if (m.payload && (m.payload < data || m.payload + m.payload_len > data + size))
            __builtin_trap();
    }
    if (r < 0 && !err)
        __builtin_trap();
    // The payload check of the send path, on the same bytes.
    size_t nl = wcdl_check_service_nl(data, size, &err);
    if (nl > size)
        __builtin_trap();
    return 0;
}
