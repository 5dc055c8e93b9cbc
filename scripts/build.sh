#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/build.sh DIR [cmake options...]: configures and builds the tree in
# DIR for testing: the tests and benchmarks (also in a folder that
# scripts/demo.sh configured without them), the daemon's plug-in folder
# inside the build (DIR/plugins/), fault injection (WCR_FAIL) built in. The
# options given come after these and so may change them. WC_BUILD_TARGETS
# names the targets to build (default: all).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
case "$dir" in /*) ;; *) dir="$top/$dir" ;; esac
cmake -S "$top" -B "$dir" -G Ninja -DWLCOORD_PLUGIN_DIR="$dir/plugins/" -DWLCOORD_FAULTS=ON \
    -DWLCOORD_TESTS=ON -DWLCOORD_BENCH=ON "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
ninja -C "$dir" ${WC_BUILD_TARGETS:-}
