# SPDX-License-Identifier: MIT
# 32-bit ARM, hard float (armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(WLCOORD_CROSS_TRIPLE arm-linux-gnueabihf)
set(WLCOORD_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
