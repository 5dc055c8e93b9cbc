// SPDX-License-Identifier: MIT
/* The SDK version a plug-in was built against, from the ELF note that the
 * SDK's entry macro puts into it (wlcoord/plugin.h): a plug-in of a later
 * SDK may rely on what this daemon lacks (a call, a field, a meaning), so it
 * is refused at load. The note is read from the plug-in's mapped image
 * (its PT_NOTE segments), found through the program headers of the object
 * whose dynamic section the handle's link map names. A plug-in without the
 * note loads as it always did. */
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include "services/services.h"
#include "wlcoord/sdk_note.h"
#include "wlcoord/version.h"

namespace {

struct wc_note_search {
    const void *dyn;      // the plug-in's dynamic section, as mapped
    uint32_t version[3];
    int found;
};

uintptr_t wc_align(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

/* Looks for the note in one PT_NOTE segment; true when found. */
bool wc_scan_notes(uintptr_t p, uintptr_t end, uintptr_t align, wc_note_search *s)
{
    while (p < end && end - p >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) n;
        memcpy(&n, reinterpret_cast<const void *>(p), sizeof n);
        uintptr_t name = p + sizeof n;
        uintptr_t desc = wc_align(name + n.n_namesz, align);
        uintptr_t next = wc_align(desc + n.n_descsz, align);
        if (n.n_namesz > end - name || desc > end || n.n_descsz > end - desc || next <= p)
            return false;  // malformed: stop here, as if absent
        if (n.n_type == WLCOORD_SDK_NOTE_TYPE && n.n_namesz == 8 && n.n_descsz == 12 &&
            memcmp(reinterpret_cast<const void *>(name), "wlcoord", 8) == 0) {
            memcpy(s->version, reinterpret_cast<const void *>(desc), sizeof s->version);
            return true;
        }
        p = next;
    }
    return false;
}

int wc_find_note(dl_phdr_info *info, size_t, void *arg)
{
    wc_note_search *s = static_cast<wc_note_search *>(arg);
    bool ours = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !ours; i++)
        ours = info->dlpi_phdr[i].p_type == PT_DYNAMIC &&
               reinterpret_cast<const void *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr) == s->dyn;
    if (!ours)
        return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !s->found; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        s->found = wc_scan_notes(start, start + ph.p_memsz, ph.p_align > 4 ? ph.p_align : 4, s);
    }
    return 1;  // this was the plug-in: stop
}

} // namespace

int wc_plugin_sdk_version(void *h, uint32_t version[3])
{
    link_map *lm = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld)
        return 0;
    wc_note_search s = {lm->l_ld, {0, 0, 0}, 0};
    dl_iterate_phdr(wc_find_note, &s);
    if (s.found)
        memcpy(version, s.version, sizeof s.version);
    return s.found;
}

int wc_plugin_sdk_check(void *h, const char *path, char *err, size_t len)
{
    uint32_t v[3];
    if (!wc_plugin_sdk_version(h, v))
        return 0;
    const uint32_t ours[2] = {WLCOORD_VERSION_MAJOR, WLCOORD_VERSION_MINOR};
    if (v[0] < ours[0] || (v[0] == ours[0] && v[1] <= ours[1]))
        return 0;
    snprintf(err, len, "%s: built against the wlcoord SDK %u.%u.%u, later than this daemon's %s",
             path, (unsigned)v[0], (unsigned)v[1], (unsigned)v[2], WLCOORD_VERSION);
    return -1;
}
