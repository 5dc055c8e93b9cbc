#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/process/run-deb.sh [--smoke] DEB-DIR BUILD-DIR: the whole-process
# figures (procbench_runner of BUILD-DIR) of the daemon as the Debian
# package installs it (DEB-DIR/wlcoord_*.deb, from scripts/package.sh). The
# package is unpacked into a folder of its own on disk, written back (as on
# an installed system: a page still dirty counts as Private_Dirty), and in
# a mount namespace of this script's own its /usr/sbin is mounted over the
# system's, where the packaged daemon looks for its plug-ins; the daemon
# runs from the unpacked folder, so it finds its libwcplat there. Nothing
# outside the namespace changes. Needs root.
set -eu
smoke=""
if [ "${1:-}" = "--smoke" ]; then smoke="--smoke"; shift; fi
deb=$(cd "${1:?usage: run-deb.sh [--smoke] DEB-DIR BUILD-DIR}" && pwd)
b=$(cd "${2:?usage: run-deb.sh [--smoke] DEB-DIR BUILD-DIR}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "run-deb.sh needs root"; exit 1; }
set -- "$deb"/wlcoord_*.deb
[ -f "$1" ] || { echo "run-deb.sh: no $deb/wlcoord_*.deb (scripts/package.sh $deb)"; exit 1; }
root=$(mktemp -d "$deb/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$1" "$root"
find "$root" -type f -exec sync {} +
[ -x "$root/usr/sbin/wlcoord" ] || { echo "run-deb.sh: no usr/sbin/wlcoord in $1"; exit 1; }
unshare --mount sh -c '
    mount --make-rprivate /
    mount --bind "$1/usr/sbin" /usr/sbin
    BENCH_DAEMON="$1/usr/sbin/wlcoord" "$2/bin/procbench_runner" $3 "$2"
' sh "$root" "$b" "$smoke"
