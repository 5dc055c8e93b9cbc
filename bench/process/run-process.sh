#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/process/run-process.sh [--smoke] BUILD-DIR: whole-process figures of
# the daemon (procbench_runner). The on-demand stop/start cycle is
# bench_ondemand, which bench/run starts with the other bench_* programs.
# Needs root for a private network namespace; without it the runner says so
# and skips.
set -eu
smoke=""
if [ "${1:-}" = "--smoke" ]; then smoke="--smoke"; shift; fi
b=${1:?usage: run-process.sh [--smoke] BUILD-DIR}
r="$b/bin/procbench_runner"
if [ ! -x "$r" ]; then
    echo "run-process.sh: $r not built (ninja -C $b procbench_runner)" >&2
    exit 1
fi
exec "$r" $smoke "$b"
