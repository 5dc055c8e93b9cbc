// SPDX-License-Identifier: MIT
// Isolation of a test or benchmark process (as root): a network namespace
// of its own, so port 7797 and the driver-link name are private, and a
// mount namespace of its own, so a test can put plug-ins of its choice in
// the daemon's plug-in folder. unshare needs a single thread, so it happens
// before main, in the programs that link the object library wct_isolate
// (isolate_main.cc) and only in them; without root, or with
// WCT_NO_ISOLATION set, nothing changes.
#pragma once

namespace wct {

// Moves the process into namespaces of its own, before any thread exists.
void isolate();

// True once the process runs in its own network and mount namespaces with
// loopback up.
bool isolated();

}  // namespace wct
