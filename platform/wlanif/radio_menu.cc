// SPDX-License-Identifier: MIT
// The "radio" menu of the operator shell: the driver link in use, its state
// and the radio table as the link filled it. One record per line, words of
// key=value, so that wlcoord-cli and the tests can read it:
//
//   link nl80211 family=32 handshake=complete deinit_pending=0 ...
//   init_done=0x3f wiphys=2
//   wiphy slot=0 name=phy0 index=0 valid=1 ifs=1
//   band slot=0 band=2.4GHz channels=14 enabled=14 freq=2412-2484 caps=HT ...
//   if slot=0 name=wlan0 ifindex=2 type=station mac=02:00:00:00:00:00 wiphy=0
//   vendor slot=0 id=0x001370 subcmd=1
//
// With JSON asked for (wlcoord-cli -j radio show) the same records come as
// one object (docs/driver-link.md). The table is read under the radio read
// lock; runs on a shell thread.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/cmd.h"
#include "platform/json.h"
#include "platform/wlanif.h"
#include "wlanif/link.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"
#include "lazy_table.h"

namespace {

// A band number past the end of the table, such as 6, gives "other", so a value the table does not
// cover still yields a printable word.
const char *band_name(uint8_t b)
{
    static const char *const names[] = {"2.4GHz", "5GHz", "60GHz", "6GHz", "S1G", "LC"};
    return b < sizeof names / sizeof names[0] ? names[b] : "other";
}

// The position in the table is the type number: 2 gives "station", 3 gives "ap", and 13 or more
// gives "other".
const char *iftype_name(uint32_t t)
{
    static const char *const names[] = {
        "unspecified", "adhoc",      "station", "ap",         "ap_vlan", "wds", "monitor",
        "mesh_point",  "p2p_client", "p2p_go",  "p2p_device", "ocb",     "nan"};
    return t < sizeof names / sizeof names[0] ? names[t] : "other";
}

// Reads a T at byte offset off in host byte order. The memcpy makes an unaligned offset legal.
// There is no length check, so the caller must keep off + sizeof(T) inside the record.
template <typename T> T get(const uint8_t *p, size_t off)
{
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// Band data of the nl80211 link (docs/driver-link.md).
void show_band(void *ctx, int slot, const uint8_t *d, int decoded)
{
    // Without decoding, the first 24 bytes go out raw: two digits a byte make 48 characters, plus
    // the terminator.
    if (!decoded) {
        char hex[49];
        for (int i = 0; i < 24; i++)
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
        cmdf(ctx, "band slot=%d data=%s\n", slot, hex);
        return;
    }
    uint8_t caps = d[1];
    uint16_t widths = get<uint16_t>(d, 6);
    // The sizes hold the longest joined lists: "HT,VHT,HE,EHT" is 13 characters and
    // "20,40,80,160,80+80" is 18. A longer name table needs these checked again.
    char c[32] = "", w[48] = "";
    static const char *const cn[] = {"HT", "VHT", "HE", "EHT"};
    static const char *const wn[] = {"20", "40", "80", "160", "80+80"};
    // Bit i selects cn[i], with a comma before it once the string has content: caps 0x05 gives
    // "HT,HE".
    for (int i = 0; i < 4; i++)
        if (caps & (1u << i))
            snprintf(c + strlen(c), sizeof c - strlen(c), "%s%s", *c ? "," : "", cn[i]);
    for (int i = 0; i < 5; i++)
        if (widths & (1u << i))
            snprintf(w + strlen(w), sizeof w - strlen(w), "%s%s", *w ? "," : "", wn[i]);
    // An empty list prints as "-", so that its key still has a value for a reader that splits on
    // spaces and "=".
    cmdf(ctx,
         "band slot=%d band=%s channels=%u enabled=%u freq=%u-%u caps=%s widths=%s ht=0x%04x "
         "vht=0x%08x\n",
         slot, band_name(d[0]), (unsigned)get<uint16_t>(d, 2), (unsigned)get<uint16_t>(d, 4),
         (unsigned)get<uint32_t>(d, 8), (unsigned)get<uint32_t>(d, 12), *c ? c : "-", *w ? w : "-",
         (unsigned)get<uint16_t>(d, 16), (unsigned)get<uint32_t>(d, 20));
}

void show_if(void *ctx, int slot, const wc_interface_entry &e, int decoded)
{
    // The stored name may fill its field with no terminator. strnlen bounds the copy, and the
    // extra zeroed byte ends the string.
    char name[WC_IFACE_NAME_LEN + 1] = {};
    memcpy(name, e.name, strnlen(e.name, sizeof e.name));
    if (!decoded) {
        char hex[41];
        for (int i = 0; i < 20; i++)
            snprintf(hex + 2 * i, 3, "%02x", e.data[i]);
        cmdf(ctx, "if slot=%d name=%s data=%s\n", slot, name, hex);
        return;
    }
    // Layout of a decoded interface record: ifindex at 0, type at 4, the six MAC bytes at 8 to 13,
    // wiphy index at 16. json_if reads the same offsets, so the two change together.
    const uint8_t *m = e.data + 8;
    cmdf(ctx, "if slot=%d name=%s ifindex=%u type=%s mac=%02x:%02x:%02x:%02x:%02x:%02x wiphy=%u\n",
         slot, name, (unsigned)get<uint32_t>(e.data, 0), iftype_name(get<uint32_t>(e.data, 4)),
         m[0], m[1], m[2], m[3], m[4], m[5], (unsigned)get<uint32_t>(e.data, 16));
}

// A value of the link's description: a JSON number when it is one
// (decimal, or hexadecimal after "0x"), a string otherwise.
void json_value(json_writer *j, const char *key, const char *v, size_t n)
{
    char num[24];
    if (n == 0 || n >= sizeof num)
        return jsonStringN(j, key, v, n);
    memcpy(num, v, n);
    num[n] = '\0';
    const bool hex = num[0] == '0' && num[1] == 'x';
    const bool neg = num[0] == '-';
    const char *digits = num + (hex ? 2 : neg ? 1 : 0);
    const size_t len = strlen(digits);
    if (len == 0 || strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != len)
        return jsonStringN(j, key, v, n);
    errno = 0;
    long long s = neg ? strtoll(num, nullptr, 10) : 0;
    unsigned long long u = neg ? 0 : strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno)  // out of range: the text as it stands
        jsonStringN(j, key, v, n);
    else if (neg)
        jsonInt(j, key, s);
    else
        jsonUint(j, key, u);
}

// The link's description, its "word key=value ..." lines, as objects:
// {"record": word, key: value, ...}.
void json_describe(json_writer *j, const char *text, size_t n)
{
    jsonArrayBegin(j, "link");
    for (const char *p = text, *end = text + n; p < end;) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        if (!eol)
            eol = end;
        bool first = true;
        for (const char *w = p; w < eol;) {
            while (w < eol && *w == ' ')
                w++;
            const char *we = w;
            while (we < eol && *we != ' ')
                we++;
            if (we == w)
                break;
            if (first) {
                jsonObjectBegin(j, nullptr);
                jsonStringN(j, "record", w, (size_t)(we - w));
                first = false;
            } else {
                const char *eq = static_cast<const char *>(memchr(w, '=', (size_t)(we - w)));
                char key[32];
                size_t kl = eq ? (size_t)(eq - w) : (size_t)(we - w);
                if (kl >= sizeof key)
                    kl = sizeof key - 1;
                memcpy(key, w, kl);
                key[kl] = '\0';
                if (eq)
                    json_value(j, key, eq + 1, (size_t)(we - eq - 1));
                else
                    jsonBool(j, key, 1);
            }
            w = we;
        }
        if (!first)
            jsonObjectEnd(j);
        p = eol + 1;
    }
    jsonArrayEnd(j);
}

// Writes at most 24 bytes as hex. The terminator comes from the last snprintf, so n must be at
// least 1; the callers here pass 24 and 20.
void json_hex(json_writer *j, const char *key, const uint8_t *d, size_t n)
{
    char hex[2 * 24 + 1];
    for (size_t i = 0; i < n && i < 24; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    jsonString(j, key, hex);
}

// The JSON twin of show_band: same offsets and same name tables, so a change of the record layout
// has to be made in both.
void json_band(json_writer *j, const uint8_t *d, int decoded)
{
    jsonObjectBegin(j, nullptr);
    if (!decoded) {
        json_hex(j, "data", d, 24);
        jsonObjectEnd(j);
        return;
    }
    static const char *const cn[] = {"HT", "VHT", "HE", "EHT"};
    static const char *const wn[] = {"20", "40", "80", "160", "80+80"};
    jsonString(j, "band", band_name(d[0]));
    jsonUint(j, "channels", get<uint16_t>(d, 2));
    jsonUint(j, "enabled", get<uint16_t>(d, 4));
    jsonUint(j, "freq_low", get<uint32_t>(d, 8));
    jsonUint(j, "freq_high", get<uint32_t>(d, 12));
    // With no bit set this stays an empty array, where the text form prints "-".
    jsonArrayBegin(j, "caps");
    for (int i = 0; i < 4; i++)
        if (d[1] & (1u << i))
            jsonString(j, nullptr, cn[i]);
    jsonArrayEnd(j);
    jsonArrayBegin(j, "widths");
    for (int i = 0; i < 5; i++)
        if (get<uint16_t>(d, 6) & (1u << i))
            jsonString(j, nullptr, wn[i]);
    jsonArrayEnd(j);
    jsonUint(j, "ht", get<uint16_t>(d, 16));
    jsonUint(j, "vht", get<uint32_t>(d, 20));
    jsonObjectEnd(j);
}

void json_if(json_writer *j, const wc_interface_entry &e, int decoded)
{
    jsonObjectBegin(j, nullptr);
    jsonStringN(j, "name", e.name, strnlen(e.name, sizeof e.name));
    if (!decoded) {
        json_hex(j, "data", e.data, 20);
        jsonObjectEnd(j);
        return;
    }
    const uint8_t *m = e.data + 8;
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char mac[18];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    jsonUint(j, "ifindex", get<uint32_t>(e.data, 0));
    jsonString(j, "type", iftype_name(get<uint32_t>(e.data, 4)));
    jsonString(j, "mac", mac);
    jsonUint(j, "wiphy", get<uint32_t>(e.data, 16));
    jsonObjectEnd(j);
}

// The machine form: {"link": [...], "init_done": N, "wiphy_count": N,
// "wiphys": [{"slot", "name", "index", "valid", "if_count", "bands": [...],
// "interfaces": [...]}]}.
void radio_show_json(void *ctx, const wl_link_ops *link, const char *text, size_t n)
{
    int nl = link->typed_data;
    json_writer j;
    jsonInitCmd(&j, ctx);
    jsonObjectBegin(&j, nullptr);
    jsonString(&j, "driver_link", link->name);
    json_describe(&j, text, n);
    wlanif_radio_rdlock();
    jsonUint(&j, "init_done", wc_init_done_get());
    jsonInt(&j, "wiphy_count", __atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE));
    jsonArrayBegin(&j, "wiphys");
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        const wc_wiphy_entry &w = wcs.wiphy[s];
        if (w.name[0] == '\0' && w.valid == 0)
            continue;  // never used
        jsonObjectBegin(&j, nullptr);
        jsonInt(&j, "slot", s);
        jsonStringN(&j, "name", w.name, strnlen(w.name, sizeof w.name));
        jsonInt(&j, "index", w.index);
        jsonInt(&j, "valid", w.valid);
        jsonInt(&j, "if_count", w.if_count);
        jsonArrayBegin(&j, "bands");
        for (const wc_band_record *b = w.bands; b; b = b->next)
            json_band(&j, b->data, nl);
        jsonArrayEnd(&j);
        jsonArrayBegin(&j, "interfaces");
        for (const auto &e : w.ifs)
            if (e.valid == 1)
                json_if(&j, e, nl);
        jsonArrayEnd(&j);
        jsonObjectEnd(&j);
    }
    jsonArrayEnd(&j);
    wlanif_radio_unlock();
    jsonObjectEnd(&j);
    if (jsonEnd(&j) != 0)
        cmdStatusSet(ctx, CMD_STATUS_FAILED);
}

void radio_show(void *ctx, const char *)
{
    // Before wlanif_init has chosen, the simulated link's idle state.
    const wl_link_ops *link = wl_link() ? wl_link() : &wl_link_sim;
    int nl = link->typed_data;
    PLAT_LAZY_TABLE static char text[4096];
    static pthread_mutex_t text_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&text_mu);
    size_t n = link->describe(text, sizeof text);
    if (cmdJsonWanted(ctx)) {
        radio_show_json(ctx, link, text, n);
        pthread_mutex_unlock(&text_mu);
        return;
    }
    // One line at a time: cmdf has a bounded line.
    for (char *p = text, *end = text + n; p < end;) {
        char *nlp = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
        size_t len = nlp ? (size_t)(nlp - p) : (size_t)(end - p);
        cmdf(ctx, "%.*s\n", (int)len, p);
        p += len + 1;
    }
    pthread_mutex_unlock(&text_mu);
    wlanif_radio_rdlock();
    cmdf(ctx, "init_done=0x%02x wiphys=%d\n", (unsigned)wc_init_done_get(),
         (int)__atomic_load_n(&wcs.wiphy_count, __ATOMIC_ACQUIRE));
    for (int s = 0; s < WC_MAX_WIPHY; s++) {
        const wc_wiphy_entry &w = wcs.wiphy[s];
        if (w.name[0] == '\0' && w.valid == 0)
            continue;  // never used
        char name[WC_WIPHY_NAME_LEN + 1] = {};
        memcpy(name, w.name, strnlen(w.name, sizeof w.name));
        cmdf(ctx, "wiphy slot=%d name=%s index=%d valid=%d ifs=%d\n", s, name, w.index, w.valid,
             w.if_count);
        for (const wc_band_record *b = w.bands; b; b = b->next)
            show_band(ctx, s, b->data, nl);
        for (const auto &e : w.ifs)
            if (e.valid == 1)
                show_if(ctx, s, e, nl);
    }
    wlanif_radio_unlock();
}

const char *const radio_show_help[] = {
    "show -- driver link, wiphys, bands, interfaces, vendor commands", nullptr};
const char *const radio_help[] = {"radio -- radios known to the driver link", nullptr};

// The table is handed on without a count; the row of null pointers marks its end.
const menu_entry radio_entries[] = {
    {"h", cmdHelpShort, nullptr, cmdHelpShortHelp}, {"help", cmdHelpLong, nullptr, cmdHelpLongHelp},
    {"q", cmdQuit, nullptr, cmdQuitHelp},           {"show", radio_show, nullptr, radio_show_help},
    {nullptr, nullptr, nullptr, nullptr},
};

const menu_entry radio_menu = {"radio", cmdMenu, radio_entries, radio_help};

}  // namespace

// wlanif_init calls this once, with link_mu held and before the link is chosen, so nothing on this
// path may take link_mu. The menu data is static and outlives the registration.
extern "C" int wlanif_radio_menu_init(void) { return cmdSubMenuAdd(0, &radio_menu); }
