#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/package.sh DIR: builds the Debian packages wlcoord and wlcoord-dev
# in DIR (configured for /usr and the plug-in folder /usr/sbin/, without
# tests, benchmarks or fault injection, with Debian's hardening flags,
# without the ubus object: Debian has no ubus, and a libubus of /usr/local
# would become a dependency no Debian package meets), checks the search
# paths of the packaged files and the unit file, installs the packages into
# a throw-away root, runs and removes them there
# (tests/package/debs.sh), and runs lintian: its errors fail, the rest is
# listed. The unit file is verified in the throw-away root, where its
# program and man pages are installed. Needs root (for the throw-away root).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-deb}
case "$dir" in /*) ;; *) dir="$top/$dir" ;; esac

CFLAGS=$(dpkg-buildflags --get CFLAGS) CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS) \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS) \
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DWLCOORD_PLUGIN_DIR=/usr/sbin/ \
    -DWLCOORD_TESTS=OFF -DWLCOORD_BENCH=OFF -DWLCOORD_FAULTS=OFF -DWLCOORD_WERROR=ON \
    -DWLCOORD_WITH_UBUS=OFF \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
ninja -C "$dir"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >cpack.log) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/*.deb

echo "== search paths"
# The packaged files as installed: no entry relative to the working
# directory, and each one below $ORIGIN holds a library the file needs.
root=$(mktemp -d)
dpkg-deb -x "$dir"/wlcoord_*.deb "$root"
"$top/tests/install/check_runpath.sh" "$root" || { rm -rf "$root"; exit 1; }
rm -rf "$root"

echo "== throw-away root"
"$top/tests/package/debs.sh" "$dir"

echo "== lintian"
lintian -I --pedantic "$dir"/wlcoord_*.deb "$dir"/wlcoord-dev_*.deb >"$dir/lintian.txt" 2>&1 || true
grep -E '^[EWIPXO]: ' "$dir/lintian.txt" | sort -u || true
if grep -q '^E: ' "$dir/lintian.txt"; then
    echo "lintian reports errors"
    exit 1
fi
