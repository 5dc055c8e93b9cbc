#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the daemon and runs it in the foreground on the simulated driver and
# the sample plug-ins, all five services enabled, logging on the terminal.
# Ctrl-C stops it. Meanwhile, from another terminal:
#   build/bin/wlcoord-cli services status
#   echo unload > build/demo/drvsim.in     (and: echo load > ...)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" build
b="$top/build"
mkdir -p "$b/demo"
fifo="$b/demo/drvsim.in"
[ -p "$fifo" ] || { rm -f "$fifo"; mkfifo "$fifo"; }

# The simulated driver reads its commands from the fifo; holding it open
# read-write here keeps it from seeing end of input between commands.
exec 3<>"$fifo"
"$b/bin/wlcoord-drvsim" --wiphys 2 --ifaces 2 wlan0 <&3 >"$b/demo/drvsim.log" 2>&1 &
drv=$!
# The driver ends by the signal, so its wait reports a failure; under set -e
# that status would become the demo's own after a clean stop.
trap 'kill $drv 2>/dev/null; wait $drv 2>/dev/null || true' EXIT INT TERM

echo "wlcoord demo: driver log in $b/demo/drvsim.log; Ctrl-C stops the daemon" >&2
WCR_DRIVER_LINK=${WCR_DRIVER_LINK:-sim} WCR_DBG_LEVELS=${WCR_DBG_LEVELS:-WC=2,PMLO=1} "$b/bin/wlcoord" -C "$top/etc/wlcoord.conf" || true
