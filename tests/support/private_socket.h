// SPDX-License-Identifier: MIT
// A folder of the test's own for the shell's Unix socket, so that test
// processes running side by side never meet at the default path. Removed
// with the socket at destruction.
#ifndef TESTS_SUPPORT_PRIVATE_SOCKET_H
#define TESTS_SUPPORT_PRIVATE_SOCKET_H

#include <stdlib.h>

#include <string>

#include "support/files.h"

class PrivateSocket {
  public:
    bool ok() const { return folder_.ok(); }
    const std::string &dir() const { return folder_.path(); }
    std::string path() const { return folder_.file("shell.sock"); }
    // Points this process's shell (cshInit) at it.
    bool use() const { return ok() && setenv("WCR_SHELL_SOCKET", path().c_str(), 1) == 0; }

  private:
    wct::TempDir folder_{"wcshell_"};
};

#endif
