#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the user-space instructions per round trip of the message module
# (service -> endpoint 0 echo -> service) beside those of a bare eventfd +
# epoll ping-pong between two threads, counted with callgrind over all
# threads. Usage: bench/runtime/callgrind.sh [path/to/rt_roundtrip_count]
set -euo pipefail
bin=${1:-$(dirname "$0")/../../build/bin/rt_roundtrip_count}
[ -x "$bin" ] || { echo "callgrind.sh: $bin not found (build target rt_roundtrip_count)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
small=2000
large=12000

count() {  # mode rounds -> total instructions of the run
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out.%p" "$bin" "$1" "$2" \
        >/dev/null 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
    local f
    f=$(ls "$tmp"/out.* | head -n 1)
    awk '/^summary:/ { print $2 }' "$f"
    rm -f "$tmp"/out.*
}

for mode in eventfd md; do
    a=$(count "$mode" "$small")
    b=$(count "$mode" "$large")
    per=$(( (b - a) / (large - small) ))
    printf '%-8s %6d instructions per round trip\n' "$mode" "$per"
done
