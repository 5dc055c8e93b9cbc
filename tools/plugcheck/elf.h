// SPDX-License-Identifier: MIT
// What the load check reads of an ELF file without loading it: its kind,
// machine, the functions it exports and the libraries it needs.
#ifndef TOOLS_PLUGCHECK_ELF_H
#define TOOLS_PLUGCHECK_ELF_H

#include <string>
#include <vector>

namespace pc {

struct ElfInfo {
    int cls = 0;                       // ELFCLASS32, ELFCLASS64
    int data = 0;                      // ELFDATA2LSB, ELFDATA2MSB
    unsigned machine = 0;              // EM_*
    unsigned type = 0;                 // ET_*
    bool native = false;               // class and byte order of this build: symbols were read
    std::vector<std::string> exports;  // defined global or weak symbols of default visibility
    std::vector<std::string> needed;   // DT_NEEDED
};

// Reads the header of `path`, and for a file of this build's class and byte
// order its dynamic symbols and needs. False with *err for a file that is
// no ELF file or is damaged.
bool elf_read(const std::string &path, ElfInfo *out, std::string *err);

// "x86-64, 64-bit little-endian" and the like.
std::string elf_describe(const ElfInfo &e);

}  // namespace pc

#endif
