#!/bin/sh
# SPDX-License-Identifier: MIT
# debs.sh DIR: installs the packages wlcoord and wlcoord-dev of DIR with
# dpkg -i into a throw-away root (an overlay over this system, in a mount
# and network namespace of its own, so nothing reaches the real one), runs
# the installed daemon there with the simulated driver until every service
# is ready, shuts it down, removes the packages with dpkg -r and checks that
# only the conffile is left; then purges. Needs root.
set -eu
dir=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "debs.sh needs root"; exit 1; }
set -- "$dir"/wlcoord_*.deb "$dir"/wlcoord-dev_*.deb
for f in "$@"; do [ -f "$f" ] || { echo "no package $f"; exit 1; }; done
exec timeout 300 unshare --mount --net --fork sh "$here/debs-root.sh" "$@"
