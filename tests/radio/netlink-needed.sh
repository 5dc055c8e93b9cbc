#!/bin/sh
# SPDX-License-Identifier: MIT
# netlink-needed.sh LIBRARY libnl|tiny: the netlink libraries LIBRARY (the
# platform library, which carries the nl80211 link) needs are those of the
# build's choice only: libnl-genl-3 and libnl-3, or libnl-tiny and no
# libnl-3 (an OpenWrt image has no libnl-3).
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$1 needs:" $needed
has() { echo "$needed" | grep -q "^$1"; }
case $2 in
libnl) has libnl-genl-3.so && has libnl-3.so && ! has libnl-tiny ;;
tiny) has libnl-tiny.so && ! has libnl-3.so && ! has libnl-genl-3.so && ! has libnl-route ;;
*) echo "netlink-needed.sh: libnl or tiny, not $2" >&2; exit 2 ;;
esac || { echo "FAIL: not the netlink library of a $2 build" >&2; exit 1; }
echo "ok: the netlink library of a $2 build"
