/* SPDX-License-Identifier: MIT */
/* Binding check of a plug-in opened with lazy binding: every function it
 * calls must be defined somewhere in its lookup scope now, not at its first
 * call (where a missing one ends the process). The loader reads the
 * plug-in's dynamic symbol table from its mapped image and looks up each
 * undefined, non-weak symbol the way the loader would bind it: in the
 * global scope (the daemon, libwcplat, libc), then in the plug-in's own
 * dependencies. Version needs are already checked by dlopen itself.
 *
 * A second dlopen(path, RTLD_NOW | RTLD_NOLOAD) does not do this: glibc
 * returns the object already open without binding it again. */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdio.h>

#include "services/services.h"

namespace {

#if __SIZEOF_POINTER__ == 8
using wc_sym = Elf64_Sym;
#define WC_ST_BIND ELF64_ST_BIND
#else
using wc_sym = Elf32_Sym;
#define WC_ST_BIND ELF32_ST_BIND
#endif

/* Address of a pointer entry of the dynamic section. glibc rewrites these
 * to run-time addresses where the section is writable; elsewhere (musl,
 * read-only sections) they stay link-time offsets from the load base. */
const void *wc_dyn_ptr(const link_map *lm, ElfW(Addr) value)
{
    return reinterpret_cast<const void *>(value < lm->l_addr ? lm->l_addr + value : value);
}

/* Number of entries of the dynamic symbol table, from DT_HASH or, lacking
 * it, from the chains of DT_GNU_HASH. */
size_t wc_symbol_count(const uint32_t *hash, const uint32_t *gnu)
{
    if (hash)
        return hash[1];
    if (!gnu)
        return 0;
    uint32_t nbuckets = gnu[0], symoffset = gnu[1], bloom = gnu[2];
    const uint32_t *buckets = gnu + 4 + bloom * (sizeof(ElfW(Addr)) / 4);
    const uint32_t *chains = buckets + nbuckets;
    uint32_t last = 0;
    for (uint32_t b = 0; b < nbuckets; b++)
        if (buckets[b] > last)
            last = buckets[b];
    if (last < symoffset)
        return symoffset;
    while ((chains[last - symoffset] & 1u) == 0)
        last++;
    return last + 1;
}

bool wc_defined(void *h, const char *name)
{
    dlerror();
    if (dlsym(RTLD_DEFAULT, name) || !dlerror())
        return true;
    dlerror();
    return dlsym(h, name) || !dlerror();
}

} // namespace

int wc_plugin_bind_check(void *h, const char *path, char *err, size_t len)
{
    link_map *lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld) {
        snprintf(err, len, "%s: cannot read its dynamic section", path);
        return -1;
    }
    const wc_sym *syms = nullptr;
    const char *strs = nullptr;
    const uint32_t *hash = nullptr, *gnu = nullptr;
    for (const ElfW(Dyn) *d = lm->l_ld; d->d_tag != DT_NULL; d++) {
        if (d->d_tag == DT_SYMTAB)
            syms = static_cast<const wc_sym *>(wc_dyn_ptr(lm, d->d_un.d_ptr));
        else if (d->d_tag == DT_STRTAB)
            strs = static_cast<const char *>(wc_dyn_ptr(lm, d->d_un.d_ptr));
        else if (d->d_tag == DT_HASH)
            hash = static_cast<const uint32_t *>(wc_dyn_ptr(lm, d->d_un.d_ptr));
        else if (d->d_tag == DT_GNU_HASH)
            gnu = static_cast<const uint32_t *>(wc_dyn_ptr(lm, d->d_un.d_ptr));
    }
    if (!syms || !strs)
        return 0;
    size_t n = wc_symbol_count(hash, gnu);
    for (size_t i = 1; i < n; i++) {
        const wc_sym &s = syms[i];
        if (s.st_shndx != SHN_UNDEF || s.st_name == 0 || WC_ST_BIND(s.st_info) == STB_WEAK)
            continue;
        const char *name = strs + s.st_name;
        if (!wc_defined(h, name)) {
            /* The loader's own words for it, as a full binding gives. */
            snprintf(err, len, "%s: undefined symbol: %s", path, name);
            return -1;
        }
    }
    return 0;
}
