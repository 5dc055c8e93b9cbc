#!/bin/sh
# tests/fuzz/run.sh [SECONDS]: builds every fuzz target with clang's
# libFuzzer, ASan and UBSan, and runs each over its corpus for SECONDS
# (default 20). Inputs that crash are kept in tests/fuzz/corpus/<name>/
# once fixed, as regression inputs.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-20}
out="$top/build-fuzz"
mkdir -p "$out"
status=0
for src in "$top"/tests/fuzz/fuzz_*.cc; do
    [ -e "$src" ] || continue
    name=$(basename "$src" .cc)
    name=${name#fuzz_}
    list="$top/tests/fuzz/fuzz_$name.sources"
    sources=""
    [ -f "$list" ] && sources=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e "s|^|$top/|" "$list")
    extra=""
    [ -f "$top/tests/fuzz/fuzz_$name.flags" ] && extra=$(cat "$top/tests/fuzz/fuzz_$name.flags")
    echo "fuzz $name: build"
    # shellcheck disable=SC2086
    clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I "$top/include" -I "$top/platform" -I "$top/src" $sources "$src" $extra -o "$out/fuzz_$name"
    corpus="$top/tests/fuzz/corpus/$name"
    mkdir -p "$corpus"
    work="$out/corpus_$name"
    rm -rf "$work"
    mkdir -p "$work"
    echo "fuzz $name: run ${secs}s"
    if ! "$out/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/crash_$name-" "$work" "$corpus" >"$out/fuzz_$name.log" 2>&1; then
        echo "fuzz $name: FAILED (see $out/fuzz_$name.log)"
        tail -30 "$out/fuzz_$name.log"
        status=1
    else
        grep -E "^#[0-9]+.*DONE" "$out/fuzz_$name.log" | tail -1 || true
    fi
done
exit $status
