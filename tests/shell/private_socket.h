// SPDX-License-Identifier: MIT
// A folder of the test's own for the shell's Unix socket, so that test
// processes running side by side never meet at the default path. Removed
// with the socket at destruction.
#ifndef TESTS_SHELL_PRIVATE_SOCKET_H
#define TESTS_SHELL_PRIVATE_SOCKET_H

#include <stdlib.h>
#include <unistd.h>

#include <string>

class PrivateSocket {
  public:
    PrivateSocket()
    {
        char tmpl[] = "/tmp/wcshell_XXXXXX";
        if (mkdtemp(tmpl))
            dir_ = tmpl;
    }
    ~PrivateSocket()
    {
        if (dir_.empty())
            return;
        unlink(path().c_str());
        rmdir(dir_.c_str());
    }
    PrivateSocket(const PrivateSocket &) = delete;
    PrivateSocket &operator=(const PrivateSocket &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path() const { return dir_ + "/shell.sock"; }
    // Points this process's shell (cshInit) at it.
    bool use() const { return ok() && setenv("WCR_SHELL_SOCKET", path().c_str(), 1) == 0; }

  private:
    std::string dir_;
};

#endif
