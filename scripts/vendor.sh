#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and installs OpenWrt's libnl-tiny, libubox, ubus (libubus, ubusd,
# the ubus client), uci (the uci program and libuci, which the OpenWrt
# init script's test reads its configurations with) and procd (OpenWrt's
# service manager, for the test of the daemon's procd watchdog; with the
# ucode and udebug it is built on) from the upstream snapshots beside the
# project, for the builds and tests that use them.
# Debian packages none of them; an OpenWrt SDK, or the user's own build of
# the same upstream repositories, has them installed already, and then this
# script is not needed.
#
#   scripts/vendor.sh [PREFIX]     default PREFIX: /usr/local
#
# WLCOORD_VENDOR names the folder of the snapshots (default: the first
# shared/vendor in the checkout's parent folders, so a worktree finds it
# too). Does nothing for what is installed already; without snapshots it
# says what is missing and leaves the builds that need them to skip. Run as
# root for /usr/local (or through sudo).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-/usr/local}
vendor=${WLCOORD_VENDOR:-}
if [ -z "$vendor" ]; then
    d=$top
    while [ "$d" != / ]; do
        d=$(dirname "$d")
        [ -d "$d/shared/vendor" ] && { vendor=$d/shared/vendor; break; }
    done
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

# libubox and ubus install no pkg-config files: their headers tell; uci by
# its program.
have() {
    case $1 in
    libnl-tiny) pkg-config --exists libnl-tiny 2>/dev/null ;;
    libubox) [ -f "$prefix/include/libubox/uloop.h" ] || [ -f /usr/include/libubox/uloop.h ] ;;
    ubus) { [ -f "$prefix/include/libubus.h" ] || [ -f /usr/include/libubus.h ]; } &&
          command -v ubusd >/dev/null 2>&1 ;;
    uci) [ -x "$prefix/bin/uci" ] || command -v uci >/dev/null 2>&1 ;;
    procd) [ -x "$prefix/sbin/procd" ] || [ -x /sbin/procd ] ;;
    esac
}
if have libnl-tiny && have libubox && have ubus && have uci && have procd; then
    exit 0
fi
if [ -z "$vendor" ] || [ ! -d "$vendor" ]; then
    echo "vendor.sh: libnl-tiny, libubox, ubus, uci or procd missing and no snapshots to" \
         "build them from (set WLCOORD_VENDOR); the OpenWrt builds and the ubus tests skip" >&2
    exit 0
fi
SUDO=""
[ -w "$prefix" ] || [ "$(id -u)" -eq 0 ] || SUDO=sudo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build NAME [cmake options...]: unpacks the one snapshot of NAME, builds it
# and installs it into the prefix.
build() {
    name=$1
    shift
    set -- "$@" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE=Release
    tarball=$(ls "$vendor/$name"-*.tar.gz)
    tar -C "$work" -xzf "$tarball"
    echo "vendor.sh: building $name from $(basename "$tarball") into $prefix" >&2
    cmake -S "$work/$name" -B "$work/build-$name" "$@" >/dev/null
    cmake --build "$work/build-$name" -j "$(nproc)" >/dev/null
    $SUDO cmake --install "$work/build-$name" >/dev/null
}

have libnl-tiny || build libnl-tiny
have libubox || build libubox -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF
have ubus || build ubus -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF
have uci || build uci -DBUILD_LUA=OFF
# procd as the tests run it: not process 1, without jails, seccomp or
# tracing. It calls strlcpy, which glibc 2.36 lacks (libbsd has it), and
# its CMake files set -Werror, which a warning of newer compilers about
# its own code trips. Only the procd program is built and installed (its
# init, udevtrigger and the rest are of no use here).
if ! have procd; then
    build ucode -DNL80211_SUPPORT=OFF -DRTNL_SUPPORT=OFF -DUBUS_SUPPORT=OFF -DUCI_SUPPORT=OFF \
        -DULOOP_SUPPORT=OFF -DDEBUG_SUPPORT=OFF
    build udebug
    tarball=$(ls "$vendor"/procd-*.tar.gz)
    tar -C "$work" -xzf "$tarball"
    echo "vendor.sh: building procd from $(basename "$tarball") into $prefix" >&2
    cmake -S "$work/procd" -B "$work/build-procd" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DJAIL_SUPPORT=OFF \
        -DSECCOMP_SUPPORT=OFF -DUTRACE_SUPPORT=OFF \
        -DCMAKE_C_FLAGS="-D_GNU_SOURCE= -include bsd/string.h -Wno-format-overflow" \
        -DCMAKE_C_STANDARD_LIBRARIES=-lbsd >/dev/null
    cmake --build "$work/build-procd" -j "$(nproc)" --target procd >/dev/null
    $SUDO install -D -m 0755 "$work/build-procd/procd" "$prefix/sbin/procd"
fi
# The libraries land outside the loader's cache until it is rebuilt.
[ "$(id -u)" -ne 0 ] || ldconfig
