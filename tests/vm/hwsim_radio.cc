// SPDX-License-Identifier: MIT
// Adds and removes mac80211_hwsim radios through its generic netlink
// family (the module parameter only sets them all at load).
//
//   wlcoord-hwsim new [N]      adds N radios (default 1) in one burst: all
//                              requests sent before the first answer is
//                              read; prints each new radio's id
//   wlcoord-hwsim del NAME     removes radio NAME (e.g. phy3)
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wlanif/nl_compat.h"

namespace {

// From the driver's own header (not exported to user space).
constexpr uint8_t HWSIM_CMD_NEW_RADIO = 4;
constexpr uint8_t HWSIM_CMD_DEL_RADIO = 5;
constexpr int HWSIM_ATTR_RADIO_NAME = 17;

struct answers {
    bool add;    // print the new radios' ids
    int left;    // acknowledgements still to come
    int failed;  // the first error, negative
};

// The answer to each request is its acknowledgement: its error field holds
// the new radio's id (not negative; 0 comes as a plain acknowledgement) or
// the failure.
int answered(answers *a, int result)
{
    a->left--;
    if (result < 0 && !a->failed)
        a->failed = result;
    else if (result >= 0 && a->add)
        printf("%d\n", result);
    return a->left > 0 ? NL_SKIP : NL_STOP;
}
int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
    return answered(static_cast<answers *>(arg), e->error);
}
int on_ack(nl_msg *, void *arg) { return answered(static_cast<answers *>(arg), 0); }

} // namespace

int main(int argc, char **argv)
{
    bool add = argc >= 2 && strcmp(argv[1], "new") == 0;
    int n = add && argc == 3 ? atoi(argv[2]) : 1;
    if (argc < 2 || (add && (argc > 3 || n < 1)) || (!add && (strcmp(argv[1], "del") != 0 || argc != 3))) {
        fprintf(stderr, "usage: wlcoord-hwsim new [N] | del NAME\n");
        return 2;
    }
    nl_sock *s = nl_socket_alloc();
    if (!s || genl_connect(s) < 0) {
        fprintf(stderr, "wlcoord-hwsim: no generic netlink\n");
        return 1;
    }
    int fam = genl_ctrl_resolve(s, "MAC80211_HWSIM");
    if (fam < 0) {
        fprintf(stderr, "wlcoord-hwsim: mac80211_hwsim not loaded: %s\n", nl_geterror(fam));
        return 1;
    }
    // Large enough for the answers of a whole burst.
    nl_socket_set_buffer_size(s, 1 << 20, 1 << 20);
    nl_socket_disable_seq_check(s);
    int err = 0;
    for (int i = 0; i < n && err >= 0; i++) {
        nl_msg *m = nlmsg_alloc();
        genlmsg_put(m, WL_NL_AUTO_PORT, NL_AUTO_SEQ, fam, 0, 0,
                    add ? HWSIM_CMD_NEW_RADIO : HWSIM_CMD_DEL_RADIO, 0);
        if (!add)
            nla_put_string(m, HWSIM_ATTR_RADIO_NAME, argv[2]);
        err = wl_nl_send(s, m);
        nlmsg_free(m);
    }
    answers a = {add, n, 0};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &a);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, on_ack, &a);
    // libnl ends a read at the last answer with an error of its own.
    while (err >= 0 && a.left > 0)
        err = nl_recvmsgs(s, cb);
    nl_cb_put(cb);
    nl_socket_free(s);
    if (err < 0 && a.left > 0 && !a.failed) {
        fprintf(stderr, "wlcoord-hwsim: %s: %s\n", argv[1], nl_geterror(err));
        return 1;
    }
    if (a.failed) {
        fprintf(stderr, "wlcoord-hwsim: %s: %s\n", argv[1], strerror(-a.failed));
        return 1;
    }
    return 0;
}
