#!/bin/sh
# SPDX-License-Identifier: MIT
# netlink-needed.sh PLATFORM MODULE libnl|tiny: the nl80211 link's module
# (MODULE) needs the netlink libraries of the build's choice only:
# libnl-genl-3 and libnl-3, or libnl-tiny and no libnl-3 (an OpenWrt image
# has no libnl-3); the platform library (PLATFORM) needs none, so that a
# daemon on the simulated link does not map one.
set -eu
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
plat=$(needed "$1")
mod=$(needed "$2")
echo "$1 needs:" $plat
echo "$2 needs:" $mod
has() { echo "$mod" | grep -q "^$1"; }
case $3 in
libnl) has libnl-genl-3.so && has libnl-3.so && ! has libnl-tiny ;;
tiny) has libnl-tiny.so && ! has libnl-3.so && ! has libnl-genl-3.so && ! has libnl-route ;;
*) echo "netlink-needed.sh: libnl or tiny, not $3" >&2; exit 2 ;;
esac || { echo "FAIL: the module does not need the netlink library of a $3 build" >&2; exit 1; }
if echo "$plat" | grep -q "^libnl"; then
    echo "FAIL: the platform library needs a netlink library itself" >&2
    exit 1
fi
echo "ok: the netlink library of a $3 build, in the module only"
