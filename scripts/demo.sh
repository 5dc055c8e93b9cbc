#!/bin/sh
# SPDX-License-Identifier: MIT
# The demo: installs what it needs (scripts/deps.sh --demo), builds the
# daemon, the sample plug-ins, wlcoord-cli and wlcoord-drvsim in build/, and
# runs the daemon in the foreground on the simulated driver, all five
# services enabled, logging on the terminal. Ctrl-C stops it. Meanwhile,
# from another terminal:
#   build/bin/wlcoord-cli services status
#   echo unload > build/demo/drvsim.in     (and: echo load > ...)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
b="$top/build"
"$top/scripts/deps.sh" --demo
# A new build folder is configured without the tests and benchmarks
# (scripts/build.sh turns them on when the tests run); one configured
# already is kept as it is. Either way only the demo's programs are built.
if [ ! -f "$b/build.ninja" ]; then
    if [ -f "$b/CMakeCache.txt" ]; then
        cmake -S "$top" -B "$b" >/dev/null # a configure that did not finish
    else
        cmake -S "$top" -B "$b" -G Ninja -DWLCOORD_PLUGIN_DIR="$b/plugins/" \
            -DWLCOORD_TESTS=OFF -DWLCOORD_BENCH=OFF >/dev/null
    fi
fi
cmake --build "$b" --target wlcoord wlcoord-cli wlcoord-drvsim wc_plugins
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
# Level 1 shows start-up, the services getting ready, the driver's loss and
# return and the operator's sessions. The scheduler's sample looks up the
# MCS table every second and that lookup logs at level 1, so its service is
# at 0: its creation and deinit show in the main thread's lines, its state
# in `services status`.
WCR_DRIVER_LINK=${WCR_DRIVER_LINK:-sim} WCR_DBG_LEVELS=${WCR_DBG_LEVELS:-1,DETSCHED=0} \
    "$b/bin/wlcoord" -C "$top/etc/wlcoord.conf" || true
