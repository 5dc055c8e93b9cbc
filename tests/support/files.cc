// SPDX-License-Identifier: MIT
#include "support/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wct {

// Reads and copies files through binary streams, and keeps a temporary folder whose path stays
// empty when mkdtemp fails, which is what ok() and the destructor test.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(to.c_str(), 0755);
    // Tested after close, which flushes, so a write error that shows up late, such as a full disk,
    // is reported too.
    return (bool)out;
}

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()))
        path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code remove_all reports a failed removal there instead of throwing from a
    // destructor.
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

bool TempDir::write(const std::string &name, const std::string &text) const
{
    std::ofstream f(file(name), std::ios::binary);
    f << text;
    f.close();
    return (bool)f;
}

}  // namespace wct
