// SPDX-License-Identifier: MIT
// The plug-in's ELF file read from its section headers: .dynsym with its
// string table for the exports, .dynamic for DT_NEEDED. `strip` keeps
// both; every offset and size is checked against the file before use.
#include "elf.h"

#include <elf.h>
#include <link.h>
#include <string.h>

#include "plugcheck.h"

namespace pc {

namespace {

// One e_machine value with the name messages use for it; a value without a row is printed by
// number in elf_describe.
struct Machine {
    unsigned em;
    const char *name;
};

const Machine kMachines[] = {
    {EM_386, "i386"},
    {EM_X86_64, "x86-64"},
    {EM_ARM, "ARM"},
    {EM_AARCH64, "AArch64"},
    {EM_MIPS, "MIPS"},
    {EM_PPC, "PowerPC"},
    {EM_PPC64, "PowerPC64"},
    {EM_RISCV, "RISC-V"},
    {EM_S390, "S/390"},
#ifdef EM_LOONGARCH
    {EM_LOONGARCH, "LoongArch"},
#endif
};

// The subtraction keeps the test free of wrap-around. In a 100-byte file, off 90 with len 20 fails
// because 20 > 10, and an off past the end fails before `size - off` is computed.
bool in_file(const std::string &f, uint64_t off, uint64_t len)
{
    return off <= f.size() && len <= f.size() - off;
}

// The pointer aims into `f`, so it holds only while `f` is alive and unchanged; null when the
// whole T does not fit.
template <typename T> const T *at(const std::string &f, uint64_t off)
{
    return in_file(f, off, sizeof(T)) ? reinterpret_cast<const T *>(f.data() + off) : nullptr;
}

// The string at `off` of a string table [base, base + size) of the file.
std::string str_at(const std::string &f, uint64_t base, uint64_t size, uint64_t off)
{
    // A bad offset gives an empty name: the exports loop drops it, while the needs list keeps it
    // as an empty entry.
    if (!in_file(f, base, size) || off >= size)
        return "";
    const char *s = f.data() + base + off;
    // A last string without its NUL ends at the table's end instead of running on into the file.
    return std::string(s, strnlen(s, size - off));
}

}  // namespace

std::string elf_describe(const ElfInfo &e)
{
    const char *name = nullptr;
    for (const Machine &m : kMachines)
        if (m.em == e.machine)
            name = m.name;
    std::string s = name ? name : strf("machine %u", e.machine);
    return s + strf(", %d-bit %s-endian", e.cls == ELFCLASS64 ? 64 : 32,
                    e.data == ELFDATA2MSB ? "big" : "little");
}

bool elf_read(const std::string &path, ElfInfo *out, std::string *err)
{
    std::string f;
    if (!read_file(path, &f, 1u << 30)) {
        *err = strf("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // EI_NIDENT + 4 is 20 bytes: the identification and the two half-words that `half` then reads
    // without a check of its own.
    if (f.size() < EI_NIDENT + 4 || memcmp(f.data(), ELFMAG, SELFMAG) != 0) {
        *err = "not an ELF file";
        return false;
    }
    out->cls = (unsigned char)f[EI_CLASS];
    out->data = (unsigned char)f[EI_DATA];
    // e_type and e_machine: the first two half-words after e_ident, in the
    // file's own byte order.
    auto half = [&](size_t off) {
        // The bytes 3e 00 in a little-endian file give 0x003e, 62, which is EM_X86_64; the bytes
        // 00 16 in a big-endian one give 22, EM_S390.
        unsigned a = (unsigned char)f[off], b = (unsigned char)f[off + 1];
        return out->data == ELFDATA2MSB ? (a << 8 | b) : (b << 8 | a);
    };
    out->type = half(EI_NIDENT);
    out->machine = half(EI_NIDENT + 2);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const int own_data = ELFDATA2MSB;
#else
    const int own_data = ELFDATA2LSB;
#endif
    const int own_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    // A foreign file still counts as read, but its exports and needs stay empty: look at `native`
    // before drawing anything from an empty list.
    out->native = out->cls == own_class && out->data == own_data;
    if (!out->native)
        return true;

    const ElfW(Ehdr) *eh = at<ElfW(Ehdr)>(f, 0);
    // The entry size must match because the table is indexed as an array of this build's Shdr.
    if (!eh || eh->e_shentsize != sizeof(ElfW(Shdr)) ||
        !in_file(f, eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(ElfW(Shdr)))) {
        *err = "damaged: its section headers lie outside the file";
        return false;
    }
    const ElfW(Shdr) *sh = reinterpret_cast<const ElfW(Shdr) *>(f.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        const ElfW(Shdr) &s = sh[i];
        if (s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC)
            continue;
        // sh_link is the index of the section's string table, so it is tested before it indexes
        // `sh`. That table's own range is tested in str_at, at each lookup.
        if (s.sh_link >= eh->e_shnum || !in_file(f, s.sh_offset, s.sh_size)) {
            *err = "damaged: a dynamic section lies outside the file";
            return false;
        }
        const ElfW(Shdr) &strs = sh[s.sh_link];
        if (s.sh_type == SHT_DYNSYM) {
            size_t n = s.sh_size / sizeof(ElfW(Sym));
            const ElfW(Sym) *sym = reinterpret_cast<const ElfW(Sym) *>(f.data() + s.sh_offset);
            // Entry 0 of a symbol table is the reserved null symbol.
            for (size_t k = 1; k < n; k++) {
                int bind = ELF64_ST_BIND(sym[k].st_info);
                // An undefined symbol is an import: a plug-in that merely calls an entry function
                // must not pass for one that defines it.
                if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
                    ELF64_ST_VISIBILITY(sym[k].st_other) != STV_DEFAULT)
                    continue;
                std::string name = str_at(f, strs.sh_offset, strs.sh_size, sym[k].st_name);
                if (!name.empty())
                    out->exports.push_back(name);
            }
        } else {
            size_t n = s.sh_size / sizeof(ElfW(Dyn));
            const ElfW(Dyn) *d = reinterpret_cast<const ElfW(Dyn) *>(f.data() + s.sh_offset);
            // DT_NULL ends the list even when the section has room for more entries.
            for (size_t k = 0; k < n && d[k].d_tag != DT_NULL; k++)
                if (d[k].d_tag == DT_NEEDED)
                    out->needed.push_back(str_at(f, strs.sh_offset, strs.sh_size, d[k].d_un.d_val));
        }
    }
    return true;
}

}  // namespace pc
