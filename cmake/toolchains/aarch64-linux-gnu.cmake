# SPDX-License-Identifier: MIT
# 64-bit ARM (arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(WLCOORD_CROSS_TRIPLE aarch64-linux-gnu)
set(WLCOORD_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
