// SPDX-License-Identifier: MIT
// Adds and removes mac80211_hwsim radios through its generic netlink
// family, one at a time (the module parameter only sets them all at load).
//
//   wlcoord-hwsim new          prints the new radio's id
//   wlcoord-hwsim del NAME     removes radio NAME (e.g. phy3)
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <stdio.h>
#include <string.h>

namespace {

// From the driver's own header (not exported to user space).
constexpr uint8_t HWSIM_CMD_NEW_RADIO = 4;
constexpr uint8_t HWSIM_CMD_DEL_RADIO = 5;
constexpr int HWSIM_ATTR_RADIO_NAME = 17;

int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
    *static_cast<int *>(arg) = e->error;
    return NL_STOP;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || (strcmp(argv[1], "new") != 0 && (strcmp(argv[1], "del") != 0 || argc != 3))) {
        fprintf(stderr, "usage: wlcoord-hwsim new | del NAME\n");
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
    bool add = strcmp(argv[1], "new") == 0;
    nl_msg *m = nlmsg_alloc();
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, fam, 0, 0,
                add ? HWSIM_CMD_NEW_RADIO : HWSIM_CMD_DEL_RADIO, 0);
    if (!add)
        nla_put_string(m, HWSIM_ATTR_RADIO_NAME, argv[2]);
    // The answer is the acknowledgement: its error field holds the new
    // radio's id (not negative) or the failure.
    int result = 0;
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &result);
    int err = nl_send_auto(s, m);
    nlmsg_free(m);
    if (err >= 0)
        err = nl_recvmsgs(s, cb);
    nl_cb_put(cb);
    nl_socket_free(s);
    if (err < 0 && result == 0) {
        fprintf(stderr, "wlcoord-hwsim: %s: %s\n", argv[1], nl_geterror(err));
        return 1;
    }
    if (result < 0) {
        fprintf(stderr, "wlcoord-hwsim: %s: %s\n", argv[1], strerror(-result));
        return 1;
    }
    if (add)
        printf("%d\n", result);
    return 0;
}
