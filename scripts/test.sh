#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the tests.
#   scripts/test.sh          normal build, the nl80211 link on libnl-tiny
#                            (its VM suite and host tests), Debian packages
#                            (built, installed into a throw-away root, run,
#                            removed; lintian), ASan+UBSan build, TSan build,
#                            fuzz and benchmark
#                            smoke runs, cross builds for big-endian MIPS and
#                            AArch64 with their tests under emulation (what
#                            CI runs)
#   scripts/test.sh --quick  the normal build only
# WCR_SOAK sets the cycle count of the soak tests (default: their own; the
# cross stage runs them at CROSS_SOAK cycles, default 100: the emulator is
# some ten times slower and the soaks cover the same code natively).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/deps.sh"
"$top/scripts/format-check.sh"
jobs=$(nproc)

stage() {
    printf '\n== %s (%s)\n' "$1" "$(date +%T)"
}

run_suite() {
    dir=$1
    shift
    stage "build $dir"
    "$top/scripts/build.sh" "$dir" -DWLCOORD_WERROR=ON "$@"
    stage "test $dir"
    # The kernel benchmarks (label kbench) run on demand, not in CI.
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 -LE kbench
}

start=$(date +%s)
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${1:-}" != "--quick" ]; then
    # The nl80211 link on OpenWrt's libnl-tiny (scripts/vendor.sh installs
    # it): only what the VM suite and the link's host tests need.
    stage "build build-tiny"
    if pkg-config --exists libnl-tiny; then
        WC_BUILD_TARGETS="vm_suite radio_nl80211_input_test radio_links_test" \
            "$top/scripts/build.sh" build-tiny -DWLCOORD_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DWLCOORD_NETLINK=tiny -DWLCOORD_WITH_NL80211=ON -DWLCOORD_BENCH=OFF
        stage "test build-tiny"
        ctest --test-dir build-tiny --output-on-failure --timeout 900 -L vm -LE kbench
        ctest --test-dir build-tiny --output-on-failure --timeout 900 -R '^(Nl80211Input|BothLinks)[.]'
    else
        echo "SKIPPED: libnl-tiny is not installed and scripts/vendor.sh found no snapshots to build it from"
    fi
    stage "Debian packages"
    "$top/scripts/package.sh" build-deb
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite build-asan -DWLCOORD_SANITIZE=address -DWLCOORD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp" \
        run_suite build-tsan -DWLCOORD_SANITIZE=thread -DWLCOORD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    stage "fuzz smoke"
    "$top/tests/fuzz/run.sh" 20
    stage "benchmark smoke"
    "$top/bench/run" --smoke build
    for triple in mips-linux-gnu aarch64-linux-gnu; do
        stage "cross $triple"
        WCR_SOAK="${CROSS_SOAK:-100}" "$top/scripts/cross.sh" "$triple"
    done
fi
stage "done in $(( $(date +%s) - start )) s"
