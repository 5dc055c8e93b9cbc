# SPDX-License-Identifier: MIT
# little-endian 32-bit MIPS (o32): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake
set(WLCOORD_CROSS_TRIPLE mipsel-linux-gnu)
set(WLCOORD_CROSS_QEMU qemu-mipsel)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
