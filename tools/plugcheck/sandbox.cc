// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugcheck.h"

namespace pc {

namespace {

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_exec(const std::string &p) { return access(p.c_str(), X_OK) == 0; }

// Writes the user namespace's maps: this process is root inside it.
bool map_ids(uid_t uid, gid_t gid, std::string *err)
{
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", strf("0 %u 1", (unsigned)uid)) ||
        !write_file("/proc/self/gid_map", strf("0 %u 1", (unsigned)gid))) {
        *err = strf("cannot map ids in the user namespace: %s", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool locate(const char *sanitizer, Install *out, std::string *err)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *err = strf("cannot find its own file (/proc/self/exe): %s", strerror(errno));
        return false;
    }
    self[n] = '\0';
    std::string bindir(self);
    bindir.resize(bindir.rfind('/'));
    // Relative from the tool's folder, so that a staged or moved install
    // finds its own programs.
    out->drvsim = bindir + "/wlcoord-drvsim";
    std::string installed = bindir + "/" PC_BIN_TO_SBIN "/wlcoord";
    if (sanitizer)
        out->daemon = bindir + "/" PC_BIN_TO_LIB "/wlcoord/" + sanitizer + PC_SBINDIR "/wlcoord";
    else
        out->daemon = installed;
    out->plugin_dir = PC_PLUGIN_DIR;
    // Below a staging root the tool's folder ends in the installed bindir;
    // the daemon there still loads from the built-in folder, so the staged
    // one is put over it.
    const std::string full_bindir = PC_BINDIR;
    out->staged_plugin_dir.clear();
    if (bindir.size() > full_bindir.size() &&
        bindir.compare(bindir.size() - full_bindir.size(), full_bindir.size(), full_bindir) == 0) {
        std::string root = bindir.substr(0, bindir.size() - full_bindir.size());
        if (is_dir(root + out->plugin_dir))
            out->staged_plugin_dir = root + out->plugin_dir;
    }
    if (!is_exec(out->daemon)) {
        if (sanitizer)
            *err = strf("no %s build of the daemon at %s: build one and install it there "
                        "(wlcoord-plugin-check(1), SANITIZER BUILDS)",
                        strcmp(sanitizer, "asan") == 0 ? "ASan" : "TSan", out->daemon.c_str());
        else
            *err = strf("no daemon at %s: install the wlcoord package (or the whole tree with "
                        "cmake --install) beside this tool",
                        out->daemon.c_str());
        return false;
    }
    // Named as the loader will see them.
    for (std::string *p : {&out->daemon, &out->drvsim})
        if (char *real = realpath(p->c_str(), nullptr)) {
            *p = real;
            free(real);
        }
    if (!is_exec(out->drvsim)) {
        *err = strf("no simulated driver at %s: install the wlcoord package", out->drvsim.c_str());
        return false;
    }
    // The daemon must load from the folder this tool was built for.
    std::string image;
    std::string probe = out->plugin_dir + kServices[0].file;
    if (read_file(out->daemon, &image, 256u << 20) &&
        image.find(probe + '\0') == std::string::npos) {
        *err = strf("%s does not load its plug-ins from %s, the folder this tool was built "
                    "for: install both from one build",
                    out->daemon.c_str(), out->plugin_dir.c_str());
        return false;
    }
    return true;
}

bool enter_namespaces(std::string *err)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        int e = errno;
        // Without the rights, a user namespace gives them inside it where
        // the system allows unprivileged ones.
        if (e != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
            *err = strf("needs root, or user namespaces, for private mount and network "
                        "namespaces: unshare: %s%s",
                        strerror(e == EPERM ? errno : e), uid != 0 ? " (run it as root)" : "");
            return false;
        }
        if (!map_ids(uid, gid, err))
            return false;
    }
    // Nothing mounted here reaches the rest of the system.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *err = strf("cannot make the mounts private: %s", strerror(errno));
        return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    int e = errno;
    if (s >= 0)
        close(s);
    if (!up) {
        *err = strf("cannot bring up loopback in the private network namespace: %s", strerror(e));
        return false;
    }
    return true;
}

bool bind_over(const std::string &src, const std::string &dst, std::string *err)
{
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *err = strf("cannot bind %s over %s: %s", src.c_str(), dst.c_str(), strerror(errno));
        return false;
    }
    if (mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        *err = strf("cannot make %s read-only: %s", dst.c_str(), strerror(errno));
        return false;
    }
    return true;
}

}  // namespace pc
