// SPDX-License-Identifier: MIT
// The nl80211 link's internals (internal to libwcplat), shared by its three
// sources:
//  - nl80211_parse.cc: the attribute policies and the messages taken apart
//    (a dump's parts collected, bad messages logged);
//  - nl80211.cc: the sockets, the events, the dumps and the radio table;
//  - nl80211_vendor.cc: service payloads as vendor commands.
// The host tests and the fuzz target link the three against the recording
// fake platform and feed the handlers crafted messages, as libnl hands them
// to a callback.
#ifndef PLATFORM_WLANIF_NL80211_LINK_H
#define PLATFORM_WLANIF_NL80211_LINK_H

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <pthread.h>
#include <stdint.h>

#include "wlanif/link.h"
#include "wlcoord/state.h"

namespace wlnl {

constexpr int MAX_DUMP_WIPHY = 32;
constexpr int MAX_DUMP_IF = 64;
constexpr int MAX_BANDS = 8;
constexpr int MAX_VENDOR = 16;
// More channels than any band has: a band that lists more is malformed.
constexpr int MAX_CHANNELS = 1024;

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

// ---- the dump being collected (main thread only) ----

// The split dump sends one channel per part, numbered by its index in the
// band; a dump that the kernel resumes after the wiphy list changed sends
// parts again, so channels are merged by index, never counted twice.
struct dump_wiphy {
    uint32_t idx;
    char name[WC_WIPHY_NAME_LEN];
    int nbands;
    band_data bands[MAX_BANDS];
    uint64_t channels_seen[MAX_BANDS][MAX_CHANNELS / 64];
    int nvendor;
    nl80211_vendor_cmd_info vendor[MAX_VENDOR];
};
struct dump_if {
    char name[WC_IFACE_NAME_LEN];
    if_data d;
};
struct dump_state {
    int nw, ni;
    int bad;  // malformed messages: the dump is not used
    // The wiphy list changed while the dump ran (NLM_F_DUMP_INTR, or
    // parts of two list generations): the dump is made again.
    int interrupted;
    uint32_t generation;  // of the wiphy list, from the first part
    int has_generation;
    // Not cleared between dumps (only the first nw, ni entries count).
    dump_wiphy w[MAX_DUMP_WIPHY];
    dump_if i[MAX_DUMP_IF];
};
extern dump_state dump;

// ---- the link ----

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
    // The table holds everything the kernel reported since the last dump
    // it was reconciled with: a new handshake needs no dump. Cleared by a
    // malformed message, a failed or dropped dump, lost events, a report
    // the table refused.
    int in_sync;
    int table_full;      // a wiphy of the last dump found the table full
    uint32_t vendor_id;  // WCR_VENDOR_ID, 0 = payloads refused
    // Per table slot: the vendor commands of the wiphy in it.
    int nvendor[WC_MAX_WIPHY];
    nl80211_vendor_cmd_info vendor[WC_MAX_WIPHY][MAX_VENDOR];
    uint64_t n_vendor_ok, n_vendor_err, n_refused, n_bad, n_overflow, n_dumps;
};
// The link's state, and its lock: everything runs on the main thread but
// the link's reset_handshake and describe, which may come from any thread;
// the radio lock is taken inside link_mu, never the other way round.
extern nl_link link;
extern pthread_mutex_t link_mu;

uint64_t bump(uint64_t *c);

// ---- nl80211_parse.cc ----

// The generic netlink header of a message, or null (logged, counted) when
// the message is too short to hold one.
genlmsghdr *genl_of(nl_msg *msg, const char *what);
// nla_parse against a policy, the stream whole; -1 with *why set.
int parse(nlattr **tb, int max, nlattr *head, int len, const nla_policy *pol, const char **why);
// The top-level attributes of an nl80211 message against the link's
// policy: its generic netlink header, or null (logged, counted).
genlmsghdr *parse_top(nl_msg *msg, nlattr **tb, const char *what);
// The controller's attributes (family name and id).
int parse_ctrl(nlattr **tb, genlmsghdr *g, const char **why);
// A name attribute (terminated, checked by the policy): its length, and
// a copy in `out` when it fits there with its terminator (else "").
size_t name_of(const nlattr *a, char *out, size_t cap);
// Logs and counts a malformed message. Returns -1. At most
// BAD_LINES_PER_EVENT such lines are logged per event (a dump, a batch of
// notifications); bad_lines_end logs how many more there were and starts
// the count for the next event.
int bad(const char *what, unsigned cmd, const char *why);
constexpr int BAD_LINES_PER_EVENT = 4;
void bad_lines_end(const char *event);

// Objects the kernel has under a name longer than the table holds (a wiphy
// name may have 64 characters, an interface name 15; the table holds 9 and
// 11): each is left out of the table with one level-0 line, once per
// object and name, while everything else follows the kernel.
enum left_kind : uint8_t { LEFT_WIPHY, LEFT_IF };
// Logs the object unless that object under that name was logged already.
void left_out(left_kind kind, uint32_t id, const char *name);
// The object is gone, or back under a name that fits.
void left_out_forget(left_kind kind, uint32_t id);
bool left_out_has(left_kind kind, uint32_t id);
// After a complete dump: objects it did not list are gone.
void left_out_sweep();

// One part of the wiphy dump (split: several parts per wiphy, merged) and
// one interface of the interface dump; both collect into the dump begun by
// dump_begin.
int on_wiphy_part(nl_msg *msg, void *arg);
int on_if_part(nl_msg *msg, void *arg);
void dump_begin();

// ---- nl80211.cc ----

// The link's operations (nl80211_module.cc hands them to libwcplat).
extern const wl_link_ops link_ops;

// Reconciles the table with the dump collected. A dump that held a
// malformed message is not used: -1, the table left as it was; an
// interrupted one neither: -2 (made again).
int dump_apply();
// A message of the event socket: nl80211's config group or the generic
// netlink controller (by message type), and the two handlers it picks.
int on_event(nl_msg *msg, void *arg);
void on_ctrl_event(nl_msg *msg);
void on_nl80211_event(nl_msg *msg);
// The end of a batch of events: the dump they asked for, if any.
void resync_now();

// A request of the command socket, answered before it returns: `valid`
// sees each answer. Returns 0 or a libnl error; with an error, `why`
// (when not null) holds the kernel's own reason, or "".
int request(nl_msg *msg, nl_recvmsg_msg_cb_t valid, void *arg, char *why, size_t cap);
// A new nl80211 command message (acknowledged unless it is a dump).
nl_msg *new_cmd(uint8_t cmd, int flags);
// The ifindex stored in an interface's data.
uint32_t data_ifindex(const wc_interface_entry &e);

// ---- nl80211_vendor.cc ----

// The link's send: a service payload as a vendor command. Takes link_mu.
int vendor_send(uint32_t src, uint32_t value, const void *payload, size_t len);
// The vendor lines of the radio menu, appended at buf + len. Returns the
// new length, at most cap - 1. Radio lock held for reading.
size_t vendor_describe(char *buf, size_t len, size_t cap);

}  // namespace wlnl

#endif
