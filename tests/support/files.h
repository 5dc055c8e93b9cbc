// SPDX-License-Identifier: MIT
// Files of the tests and benchmarks: whole-file reads, temporary folders
// removed with their contents.
#pragma once

#include <string>

namespace wct {

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Copies `from` to `to` as an executable file; false when either fails.
bool copy_file(const std::string &from, const std::string &to);

// A fresh temporary folder (/tmp/<prefix>XXXXXX), removed with its contents
// at destruction. ok() is false when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "wct.");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes `text` to file `name` in the folder; false when that fails.
    bool write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

}  // namespace wct
