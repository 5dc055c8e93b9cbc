// SPDX-License-Identifier: MIT
// Relay-file poller.
//
// The simulated driver writes no relay files, so there is nothing to read:
// the poller records per id whether polling is on and logs each change.
// Adding or removing twice is harmless.
#include "libs_internal.h"
#include "platform/fail.h"
#include "platform/relayfs.h"

namespace {

uint32_t relayfs_ids;  // bit id: polling on (atomic access)

bool valid_id(int id) { return id >= 0 && id < WC_MAX_SERVICES; }

}  // namespace

int add_relayfs_to_poll(int id)
{
    if (!valid_id(id)) {
        Dbgf(wcs.dbg, 0, 0, "add_relayfs_to_poll: invalid id %d", id);
        return -1;
    }
    if (plat_fail("add_relayfs_to_poll", id))
        return -1;
    uint32_t bit = 1u << id;
    if (__atomic_fetch_or(&relayfs_ids, bit, __ATOMIC_ACQ_REL) & bit)
        Dbgf(wcs.dbg, id, 2, "add_relayfs_to_poll: relay files of %d already polled", id);
    else
        Dbgf(wcs.dbg, id, 1, "add_relayfs_to_poll: polling relay files of %d", id);
    return 0;
}

int del_relayfs_frm_poll(int id)
{
    if (!valid_id(id)) {
        Dbgf(wcs.dbg, 0, 0, "del_relayfs_frm_poll: invalid id %d", id);
        return -1;
    }
    uint32_t bit = 1u << id;
    if (__atomic_fetch_and(&relayfs_ids, ~bit, __ATOMIC_ACQ_REL) & bit)
        Dbgf(wcs.dbg, id, 1, "del_relayfs_frm_poll: stopped polling relay files of %d", id);
    else
        Dbgf(wcs.dbg, id, 2, "del_relayfs_frm_poll: relay files of %d were not polled", id);
    return 0;
}

int relayfs_polled(int id)
{
    return valid_id(id) && (__atomic_load_n(&relayfs_ids, __ATOMIC_ACQUIRE) & (1u << id)) != 0;
}
