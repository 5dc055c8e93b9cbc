// SPDX-License-Identifier: MIT
// Test plug-in for the VM tests: the energy service (libenergysvc.so) that
// sends, at start and at every re-initialisation, one driver payload for
// mac80211_hwsim's test vendor command (vendor 0x001374, sub-command 1, a u32 attribute 8),
// then one whose attribute 8 has 2 bytes. The driver answers the first with the value plus
// 2; the kernel refuses the second (its policy wants 4 bytes) and says why.
#include "platform/dbg.h"
#include "platform/libs.h"
#include "platform/md.h"
#include "platform/svc.h"
#include "wlcoord/wlcoord.h"

namespace {

constexpr uint32_t TEST_SUBCMD = 1;
constexpr uint16_t TEST_ATTR = 8;
constexpr uint32_t TEST_VALUE = 40;

uint32_t self;

void send_one(const void *value, uint16_t len)
{
    const plat_nl_attr a[] = {{TEST_ATTR, len, value}};
    void *p = plat_nl_build(0x20, self, a, 1);
    if (!p || md_send_driver_msg(self, TEST_SUBCMD, p) != 0)
        Dbgf(wcs.dbg, self, 0, "vendor-test: payload not sent");
    else
        Dbgf(wcs.dbg, self, 1, "vendor-test: payload of %u bytes for vendor command %u sent",
             (unsigned)len, TEST_SUBCMD);
}

void send_test()
{
    uint32_t v = TEST_VALUE;
    send_one(&v, sizeof v);
    uint16_t short_value = 1;
    send_one(&short_value, sizeof short_value);
}

void on_start(uint32_t) {}
int on_deinit(uint32_t) { return 0; }
int on_reinit(uint32_t)
{
    send_test();
    return 0;
}
void on_exit(uint32_t) {}

const svc_ops ops = {on_start, on_deinit, on_reinit, on_exit};

} // namespace

extern "C" __attribute__((visibility("default"))) int energy_service_init(uint32_t id)
{
    self = id;
    if (svc_register_ops(id, &ops) != 0)
        return -1;
    send_test();
    return 0;
}
