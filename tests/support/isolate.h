// SPDX-License-Identifier: MIT
// Isolation of a test or benchmark process (as root): a network namespace
// of its own, so port 7797 and the driver-link name are private, and a
// mount namespace of its own, so a test can put plug-ins of its choice in
// the daemon's plug-in folder. It happens before main in every program
// that uses isolated() (directly or through the Daemon launcher); without
// root, or with WCT_NO_ISOLATION set, nothing changes.
#pragma once

namespace wct {

// True once the process runs in its own network and mount namespaces with
// loopback up.
bool isolated();

} // namespace wct
