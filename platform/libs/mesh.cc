// SPDX-License-Identifier: MIT
// Mesh interface of the P-MLO thread.
//
// No mesh peers exist on this platform: the interface records that it is
// up for the calling service, logs it, and goes down when that thread ends.
#include "libs_internal.h"
#include "platform/fail.h"
#include "platform/mesh.h"

libs_owned mesh_ifaces = {"mesh interface", {}};

int mesh_iface_init(void)
{
    int id = libs_caller_id();
    if (plat_fail("mesh_iface_init", id))
        return -1;
    if (libs_owned_open(&mesh_ifaces, id))
        Dbgf(wcs.dbg, id, 1, "mesh_iface_init: mesh interface of service %d already up", id);
    else
        Dbgf(wcs.dbg, id, 1, "mesh_iface_init: mesh interface of service %d up", id);
    return 0;
}

int mesh_iface_up(void)
{
    for (int id = 0; id < WC_MAX_SERVICES; ++id)
        if (libs_owned_is_open(&mesh_ifaces, id))
            return 1;
    return 0;
}
