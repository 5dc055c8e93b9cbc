#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/cross.sh TRIPLE [cmake options...]: builds the tree for TRIPLE
# with Debian's cross compiler (g++-TRIPLE) in build-TRIPLE/ and runs its
# tests under user-mode emulation (qemu-user with the target's libraries
# under /usr/TRIPLE). TRIPLE is one of
#   mips-linux-gnu (big-endian), mipsel-linux-gnu, arm-linux-gnueabihf,
#   aarch64-linux-gnu
# Installs what it needs (scripts/deps.sh --cross TRIPLE). The configure
# summary says which optional parts were left out and why. CROSS_JOBS
# sets ctest's parallelism (default: the number of processors).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
    echo "usage: scripts/cross.sh TRIPLE [cmake options...]" >&2
    exit 2
fi
triple=$1
shift
toolchain="$top/cmake/toolchains/$triple.cmake"
if [ ! -f "$toolchain" ]; then
    echo "cross.sh: no toolchain file for '$triple' (see cmake/toolchains/)" >&2
    exit 2
fi
"$top/scripts/deps.sh" --cross "$triple"

dir="$top/build-$triple"
mkdir -p "$dir"
log="$dir/configure.log"
if ! cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCOORD_BENCH=OFF -DWLCOORD_WERROR=ON \
        -DWLCOORD_FAULTS=ON -DWLCOORD_PLUGIN_DIR="$dir/plugins/" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
sed -n '/^-- wlcoord /,/^-- Configuring done/p' "$log" | grep -v '^-- Configuring done'
ninja -C "$dir"
ctest --test-dir "$dir" -j "${CROSS_JOBS:-$(nproc)}" --output-on-failure --timeout 900

# Stripped sizes beside the floor of a program of the same shape
# (bench/sizeref/epoll8.c: eight threads in epoll loops), same compiler
# and flags: the file (page padding included: 64 KiB pages on AArch64)
# and its text + data (bss is zero pages, not in the file).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes() {   # FILE...: "file-bytes loaded-bytes", summed over the files
    fb=0
    lb=0
    for f in "$@"; do
        "$triple-strip" -o "$tmp/s" "$f"
        fb=$((fb + $(stat -c %s "$tmp/s")))
        lb=$((lb + $("$triple-size" "$tmp/s" | awk 'NR == 2 { print $1 + $2 }')))
    done
    echo "$fb $lb"
}
set -- $(sizes "$dir/bin/wc_sizeref_epoll8")
ref_f=$1
ref_l=$2
row() {   # NAME FILE-BYTES LOADED-BYTES
    printf '%-26s %9d %6s %9d %6s\n' "$1" "$2" "$(awk -v a="$2" -v b="$ref_f" 'BEGIN { printf "%.2f", a / b }')" \
        "$3" "$(awk -v a="$3" -v b="$ref_l" 'BEGIN { printf "%.2f", a / b }')"
}
printf '\n== stripped sizes (%s)\n' "$triple"
printf '%-26s %9s %6s %9s %6s\n' "" file "x ref" text+data "x ref"
row "epoll8 (reference)" "$ref_f" "$ref_l"
# The platform library sits where the daemon's search path finds it: in
# lib/wlcoord/ or the like (CMakeLists.txt, WLCOORD_DAEMON_RUNPATH).
plat=$(find "$dir/lib" -name libwcplat.so | head -n 1)
row "wlcoord + libwcplat.so" $(sizes "$dir/bin/wlcoord" "$plat")
for p in "$dir"/plugins/*.so; do
    row "plugins/$(basename "$p")" $(sizes "$p")
done
