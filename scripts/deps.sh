#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need.
# Run as root (or through sudo); does nothing that is already there.
set -eu
pkgs="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libnl-3-dev libedit-dev clang libclang-rt-14-dev valgrind binutils iproute2
      util-linux sysvinit-utils procps netcat-openbsd libnl-genl-3-dev
      dpkg-dev lintian systemd
      qemu-system-x86 linux-image-amd64 busybox-static cpio iw hostapd"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
