#!/bin/sh
# SPDX-License-Identifier: MIT
# stage.sh BUILD SOURCE PREFIX: installs the build into BUILD/stage (DESTDIR)
# and builds examples/plugin/ against that staging root alone, once through
# its CMake package and through pkg-config with the C compiler and with
# clang (when installed):
#   BUILD/stage-example/cmake/libpmlo.so, BUILD/stage-example/make/libpmlo.so,
#   BUILD/stage-example/make-clang/libpmlo.so
# A copy of the example is built, so nothing of the source tree is in reach.
set -eu
build=$1
src=$2
prefix=$3
stage=$build/stage
out=$build/stage-example
rm -rf "$stage" "$out"
mkdir -p "$out"
DESTDIR=$stage cmake --install "$build" >"$out/install.log"
# Nothing below the staging root but what was installed, and nothing of the
# source tree in what a plug-in author gets.
if grep -rl --include="*.pc" --include="*.cmake" "$src/include" "$stage" 2>/dev/null; then
    echo "installed SDK files name the source tree"
    exit 1
fi

cp -r "$stage$prefix/share/doc/wlcoord-dev/examples/plugin" "$out/src"

# CMake package, found through the staging prefix only.
cmake -S "$out/src" -B "$out/cmake-build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$stage$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$out/cmake.log"
cmake --build "$out/cmake-build" >>"$out/cmake.log"
mkdir -p "$out/cmake"
cp "$out/cmake-build/libpmlo.so" "$out/cmake/"

# pkg-config, with the staging root as the sysroot of the .pc file.
pcdir=$(dirname "$(find "$stage$prefix" -name wlcoord-plugin.pc | head -n 1)")
PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$stage \
    make -C "$out/src" CFLAGS="-O2 -Wall -Wextra -Werror" >"$out/make.log"
mkdir -p "$out/make"
mv "$out/src/libpmlo.so" "$out/make/"
built="$out/cmake/libpmlo.so $out/make/libpmlo.so"
# The flags of the pkg-config file suit clang as well.
if command -v clang >/dev/null 2>&1; then
    PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$stage \
        make -C "$out/src" CC=clang CFLAGS="-O2 -Wall -Wextra -Werror" >"$out/make-clang.log" 2>&1 ||
        { cat "$out/make-clang.log"; exit 1; }
    mkdir -p "$out/make-clang"
    mv "$out/src/libpmlo.so" "$out/make-clang/"
    built="$built $out/make-clang/libpmlo.so"
fi

# Only the entry is exported, by every build, and each records the SDK's
# version.
for f in $built; do
    syms=$(nm -D --defined-only "$f" | awk '{print $3}' | grep -v '^_' | tr '\n' ' ')
    [ "$syms" = "pmlo_service_init " ] || { echo "$f exports: $syms"; exit 1; }
    readelf -n "$f" | grep -q '^ *wlcoord ' || { echo "$f has no SDK version note"; exit 1; }
done
echo "staged into $stage, example built both ways into $out"
