// SPDX-License-Identifier: MIT
// Database manager: the main connection and one connection per service.
//
// There is no database engine behind it on this platform; it keeps honest
// state (which connections are open), logs each change, and fails on
// request (WCR_FAIL). A service's connection closes when its thread ends;
// db_mgr_deinit closes everything and may be called any number of times.
#include "libs_internal.h"
#include "platform/db_mgr.h"
#include "platform/fail.h"

libs_owned db_service_conns = {"database connection", {}};

namespace {

int db_main_open;  // 1 while the main connection is open (atomic access)

}  // namespace

int db_mgr_init(void)
{
    if (plat_fail("db_mgr_init", 0))
        return -1;
    if (__atomic_exchange_n(&db_main_open, 1, __ATOMIC_ACQ_REL))
        Dbgf(wcs.dbg, 0, 1, "db_mgr_init: main connection already open");
    else
        Dbgf(wcs.dbg, 0, 1, "db_mgr_init: main connection open");
    return 0;
}

int db_mgr_service_init(uint32_t id)
{
    if (id < 1 || id >= WC_MAX_SERVICES) {
        Dbgf(wcs.dbg, 0, 0, "db_mgr_service_init: invalid service id %u", id);
        return -1;
    }
    if (plat_fail("db_mgr_service_init", (int)id))
        return -1;
    if (libs_owned_open(&db_service_conns, (int)id))
        Dbgf(wcs.dbg, id, 1, "db_mgr_service_init: connection of service %u reopened", id);
    else
        Dbgf(wcs.dbg, id, 1, "db_mgr_service_init: connection of service %u open", id);
    return 0;
}

int db_mgr_deinit(void)
{
    int closed = __atomic_exchange_n(&db_main_open, 0, __ATOMIC_ACQ_REL);
    for (int id = 1; id < WC_MAX_SERVICES; ++id)
        closed += libs_owned_close(&db_service_conns, id);
    if (closed)
        Dbgf(wcs.dbg, 0, 1, "db_mgr_deinit: %d connection(s) closed", closed);
    else
        Dbgf(wcs.dbg, 0, 2, "db_mgr_deinit: nothing open");
    return 0;
}

int db_mgr_connected(int id)
{
    if (id == 0)
        return __atomic_load_n(&db_main_open, __ATOMIC_ACQUIRE);
    if (id < 1 || id >= WC_MAX_SERVICES)
        return 0;
    return libs_owned_is_open(&db_service_conns, id);
}
