#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/runtime/memory.sh [BUILD-DIR] [SESSIONS]: VSZ, RSS and Private_Dirty
# of the daemon (five services on the simulated driver, periodic work off)
# once it is idle, then after SESSIONS (default 1000) wlcoord-cli sessions
# one after the other. Idle: the five services ready, the handshake made and
# the driver's wiphy announced; after: the shell logged the last session
# closed. Needs root: it runs in a network namespace of its own, so port
# 7797 and the driver socket collide with nothing.
set -eu
b=${1:-$(dirname "$0")/../../build}
n=${2:-1000}
b=$(cd "$b" && pwd)
if [ "${WCR_MEMORY_NS:-}" != 1 ]; then
    WCR_MEMORY_NS=1 exec unshare -n "$0" "$b" "$n"
fi
ip link set lo up
# A file just written by the linker has dirty pages in the page cache until
# they are written back, and smaps counts them as the mapping process's
# Private_Dirty: write them back first.
find "$b/bin" "$b/lib" "$b/plugins" -type f -exec sync {} +
tmp=$(mktemp -d)
conf=$(cd "$(dirname "$0")/../.." && pwd)/etc/wlcoord.conf
mkfifo "$tmp/drv.in" "$tmp/log" "$tmp/state"
exec 3<>"$tmp/drv.in"
"$b/bin/wlcoord-drvsim" --quiet --wiphys 1 --ifaces 0 wlan0 <&3 >"$tmp/drv.log" 2>&1 &
drv=$!
# The daemon's log is read line by line here, which tells the script on the
# fifo "state" when a state it waits for has been logged.
watch_log() {
    ready=0 hs=0 wiphy=0 idle=0
    while IFS= read -r line; do
        printf '%s\n' "$line"
        case $line in
        *"ready, periodic work off"*) ready=$((ready + 1)) ;;
        *"handshake with the driver complete"*) hs=1 ;;
        *"adding wiphy=phy0"*) wiphy=1 ;;
        *"shell: session $n closed"*) echo done >"$tmp/state" ;;
        esac
        if [ "$idle" = 0 ] && [ "$ready" -ge 5 ] && [ "$hs" = 1 ] && [ "$wiphy" = 1 ]; then
            idle=1
            echo idle >"$tmp/state"
        fi
    done
}
watch_log <"$tmp/log" >"$tmp/daemon.log" &
WCR_DRIVER_LINK=sim WCR_PLUGIN_PERIOD_MS=0 "$b/bin/wlcoord" -C "$conf" 2>"$tmp/log" &
pid=$!
trap 'kill $pid $drv 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT

figures() {  # label
    vsz=$(awk '/^VmSize:/ { print $2 }' "/proc/$pid/status")
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    dirty=$(awk '/^Private_Dirty:/ { print $2 }' "/proc/$pid/smaps_rollup")
    thr=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
    printf '%-28s VSZ %8d KiB  RSS %6d KiB  Private_Dirty %6d KiB  threads %d\n' \
        "$1" "$vsz" "$rss" "$dirty" "$thr"
}

read -r s <"$tmp/state"
figures "idle"
i=0
while [ "$i" -lt "$n" ]; do
    "$b/bin/wlcoord-cli" services status >/dev/null
    i=$((i + 1))
done
read -r s <"$tmp/state"
figures "after $n cli sessions"
