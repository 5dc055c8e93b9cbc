#!/bin/sh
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
log="$dir.configure.log"
if ! cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCOORD_BENCH=OFF -DWLCOORD_WERROR=ON \
        -DWLCOORD_PLUGIN_DIR="$dir/plugins/" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
sed -n '/^-- wlcoord /,/^-- Configuring done/p' "$log" | grep -v '^-- Configuring done'
ninja -C "$dir"
ctest --test-dir "$dir" -j "${CROSS_JOBS:-$(nproc)}" --output-on-failure --timeout 900

# Stripped sizes beside the floor of a program of the same shape
# (tools/sizeref/epoll8.c: eight threads in epoll loops), same compiler
# and flags.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stripped() {
    "$triple-strip" -o "$tmp/s" "$1" && stat -c %s "$tmp/s"
}
ref=$(stripped "$dir/bin/wc_sizeref_epoll8")
daemon=$(( $(stripped "$dir/bin/wlcoord") + $(stripped "$dir/lib/libwcplat.so") ))
printf '\n== stripped sizes (%s)\n' "$triple"
printf '%-28s %9s %7s\n' file bytes "x ref"
printf '%-28s %9d %7s\n' "epoll8 (reference)" "$ref" 1.00
printf '%-28s %9d %7s\n' "wlcoord + libwcplat.so" "$daemon" "$(awk "BEGIN{printf \"%.2f\", $daemon/$ref}")"
for p in "$dir"/plugins/*.so; do
    n=$(stripped "$p")
    printf '%-28s %9d %7s\n' "plugins/$(basename "$p")" "$n" "$(awk "BEGIN{printf \"%.2f\", $n/$ref}")"
done
