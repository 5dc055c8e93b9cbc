#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the tests and the demo need.
#   scripts/deps.sh                 the native build with everything it
#                                   tests (scripts/test.sh)
#   scripts/deps.sh --demo          what scripts/demo.sh needs, no more: the
#                                   compiler, CMake, ninja, pkg-config,
#                                   libnl (the nl80211 link) and libedit
#                                   (the cli's line editing)
#   scripts/deps.sh --cross TRIPLE  a cross build (scripts/cross.sh): the
#                                   cross compiler, qemu-user, GoogleTest's
#                                   sources and, where Debian has a port of
#                                   the target (multiarch), its libedit
# Run as root (or through sudo); does nothing that is already there.
set -eu
demo="g++ cmake ninja-build pkg-config libnl-3-dev libnl-genl-3-dev libedit-dev"
# The tests, benchmarks, sanitizers, fuzzing, packages, the VM tests and
# the musl check on top.
pkgs="$demo libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev valgrind binutils iproute2
      util-linux sysvinit-utils procps netcat-openbsd
      dpkg-dev lintian systemd python3 clang-format
      qemu-system-x86 linux-image-amd64 busybox-static cpio iw hostapd
      libjson-c-dev musl-dev strace"
arch=""
apt_opts=""
case "${1:-}" in
"") ;;
--demo)
    # Recommended packages too would be a fifth more to fetch (make, the
    # manual pages, perl modules), of no use to the demo.
    pkgs=$demo
    apt_opts=--no-install-recommends
    ;;
--cross)
    triple=${2:?"usage: scripts/deps.sh --cross TRIPLE"}
    # The Debian architecture of the triple; big-endian MIPS has none (only
    # the cross toolchain), so no target libraries come from the archive.
    case "$triple" in
        mips-linux-gnu) arch="" ;;
        mipsel-linux-gnu) arch=mipsel ;;
        arm-linux-gnueabihf) arch=armhf ;;
        aarch64-linux-gnu) arch=arm64 ;;
        *) echo "deps.sh: unknown cross target '$triple'" >&2; exit 2 ;;
    esac
    pkgs="cmake ninja-build pkg-config util-linux g++-$triple qemu-user googletest"
    ;;
*) echo "usage: scripts/deps.sh [--demo | --cross TRIPLE]" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ -n "$missing" ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $apt_opts $missing
fi

# OpenWrt's libnl-tiny, libubox, ubus and uci, which Debian does not
# package, for the OpenWrt build of the nl80211 link and the ubus object, and
# for the test of the OpenWrt init script.
[ -n "${1:-}" ] || "$(dirname "$0")/vendor.sh"

# The target's libedit through multiarch, when the port's packages can be
# installed beside the build machine's (the same version of libc6 in both
# archives). Without it the cli is built without line editing, and the
# configure summary says so.
if [ -n "$arch" ] && ! dpkg-query -W -f='${Status}' "libedit-dev:$arch" 2>/dev/null | grep -q "install ok installed"; then
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        $SUDO dpkg --add-architecture "$arch"
    fi
    $SUDO apt-get update -qq
    if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libedit-dev:$arch" >/dev/null 2>&1; then
        echo "deps.sh: libedit-dev:$arch cannot be installed beside this machine's packages;" \
             "wlcoord-cli is built without line editing" >&2
    fi
fi
