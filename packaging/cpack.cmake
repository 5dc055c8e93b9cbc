# SPDX-License-Identifier: MIT
# Debian packages wlcoord and wlcoord-dev (cpack -G DEB in the build
# folder). Dependencies come from dpkg-shlibdeps; /etc/wlcoord.conf is a
# conffile. The maintainer scripts of wlcoord are what Debian's helpers
# write for a unit that is neither enabled nor started on install
# (debian/postinst, prerm, postrm): a purge removes the links that
# "systemctl enable" made.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wlcoord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "wlcoord developers <wlcoord@example.org>")
set(CPACK_PACKAGE_VENDOR "wlcoord developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian revision of the packaging (the version itself is the project's).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WLCOORD_DEB_RELEASE})
# Stripped as Debian ships binaries; the build folder keeps the symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian has no ubus: packages of a build that links libubus (from
# /usr/local, say) would depend on what no Debian package provides.
# scripts/package.sh configures WLCOORD_WITH_UBUS=OFF.
if(WLCOORD_HAVE_UBUS)
  message(STATUS "Debian packages (cpack -G DEB) of this build would need libubus, which Debian "
          "does not package: build them with scripts/package.sh (WLCOORD_WITH_UBUS=OFF)")
endif()
# The private platform library is found by dpkg-shlibdeps in the package
# itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_INSTALL_PREFIX}/${WLCOORD_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME wlcoord)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Wi-Fi access point coordination daemon
wlcoord supervises the radio-resource services of a Wi-Fi access point:
it loads their plug-ins, runs each on a thread of its own, relays control
messages between them and drives their deinitialise and re-initialise
cycle when the driver goes away. Includes the sample plug-ins, the
operator client wlcoord-cli and the simulated driver wlcoord-drvsim.")
# wlcoord-cli loads libedit for its interactive mode (dlopen), which
# dpkg-shlibdeps cannot see; without it the cli reads plain lines.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libedit2")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
# Scripts 0755, everything else of the control archive 0644, as dpkg wants.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME wlcoord-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "wlcoord (= ${PROJECT_VERSION}-${WLCOORD_DEB_RELEASE})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "plug-in SDK of the wlcoord daemon
Headers, pkg-config file (wlcoord-plugin) and CMake package (wlcoord, with
wlcoord_add_plugin) for building wlcoord service plug-ins out of tree,
a minimal example plug-in, and wlcoord-plugin-check, which runs the
installed daemon with the simulated driver and checks that a plug-in
keeps the plug-in contract (load, start, deinit and reinit, restart,
flat resources, no blocked loop, no crash).")
include(CPack)
