# SPDX-License-Identifier: MIT
# Shared part of the toolchain files in this folder: Debian's cross compilers
# (g++-<triple>), the target's libraries under /usr/<triple> and, for the
# multiarch ports, /usr/lib/<triple>; tests run under qemu-user with the
# target's sysroot. Each toolchain file sets WLCOORD_CROSS_TRIPLE and
# WLCOORD_CROSS_QEMU, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WLCOORD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WLCOORD_CROSS_TRIPLE}-g++)

# Headers and libraries of the target only; programs (cmake, pkg-config,
# ninja) of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WLCOORD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${WLCOORD_CROSS_TRIPLE})

# pkg-config sees the target's .pc files only (multiarch: /usr/lib/<triple>),
# never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${WLCOORD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs, the test discovery and the integration harness's children
# run through user-mode emulation with the target's dynamic loader and libc
# from the cross sysroot (guest path /lib is /usr/<triple>/lib under -L).
# Its /lib comes first: once a multiarch port is installed, the build
# machine's /etc/ld.so.cache also names that port's libc
# (/lib/<triple>/libc.so.6), a different build from the sysroot's loader,
# and the two together hang at start-up. The port's other libraries
# (libedit and what it needs) are still found in /usr/lib/<triple>.
set(CMAKE_CROSSCOMPILING_EMULATOR ${WLCOORD_CROSS_QEMU} -L /usr/${WLCOORD_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/lib:/usr/lib/${WLCOORD_CROSS_TRIPLE}:/lib/${WLCOORD_CROSS_TRIPLE})

# Libraries of the multiarch ports (libedit:arm64 and the like) live in
# /usr/lib/<triple>; the linker finds what they need there as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,/usr/lib/${WLCOORD_CROSS_TRIPLE}:/lib/${WLCOORD_CROSS_TRIPLE}")
