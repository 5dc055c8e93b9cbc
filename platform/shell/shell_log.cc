// SPDX-License-Identifier: MIT
// The shell's debug module record, looked up on first use.
#include "shell/shell_log.h"

dbg_module *sh_log(void)
{
    static dbg_module *module;  // set once; dbgModuleFind returns the same record every time
    dbg_module *m = __atomic_load_n(&module, __ATOMIC_ACQUIRE);
    if (!m) {
        m = dbgModuleFind(0, "shell");
        __atomic_store_n(&module, m, __ATOMIC_RELEASE);
    }
    return m;
}
