# SPDX-License-Identifier: MIT
# big-endian 32-bit MIPS (o32): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
set(WLCOORD_CROSS_TRIPLE mips-linux-gnu)
set(WLCOORD_CROSS_QEMU qemu-mips)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
