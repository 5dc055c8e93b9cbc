#!/bin/sh
# SPDX-License-Identifier: MIT
# tests/fuzz/run.sh [SECONDS]: configures a clang build folder (build-fuzz/)
# with WLCOORD_FUZZ=ON, builds the fuzz targets (libFuzzer, ASan, UBSan) and
# runs each over its corpus for SECONDS (default 20). Inputs that crash are
# kept in tests/fuzz/corpus/<name>/ once fixed, as regression inputs.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-20}
out="$top/build-fuzz"
cmake -S "$top" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DWLCOORD_FUZZ=ON -DWLCOORD_TESTS=OFF -DWLCOORD_BENCH=OFF >/dev/null
echo "fuzz: build"
ninja -C "$out" wlcoord_fuzz
status=0
for src in "$top"/tests/fuzz/fuzz_*.cc; do
    name=$(basename "$src" .cc)
    name=${name#fuzz_}
    bin="$out/fuzz/fuzz_$name"
    corpus="$top/tests/fuzz/corpus/$name"
    mkdir -p "$corpus"
    work="$out/corpus_$name"
    rm -rf "$work"
    mkdir -p "$work"
    echo "fuzz $name: run ${secs}s"
    if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/crash_$name-" "$work" "$corpus" >"$out/fuzz_$name.log" 2>&1; then
        echo "fuzz $name: FAILED (see $out/fuzz_$name.log)"
        tail -30 "$out/fuzz_$name.log"
        status=1
    else
        grep -E "^#[0-9]+.*DONE" "$out/fuzz_$name.log" | tail -1 || true
    fi
done
exit $status
