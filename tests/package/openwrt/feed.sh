#!/bin/sh
# SPDX-License-Identifier: MIT
# feed.sh SOURCE WORK: the OpenWrt package Makefile (packaging/openwrt) run
# the way an OpenWrt build runs it, without an OpenWrt SDK: a stand-in of
# the SDK's rules.mk, package.mk and cmake.mk (below) evaluates the real
# Makefile; its Build/Prepare copies the tree, the tree is configured with
# the options cmake.mk passes and the Makefile's CMAKE_OPTIONS, built with
# this machine's compiler and installed into PKG_INSTALL_DIR, and each
# package's install recipe fills its own root. Then:
#  - every library an ELF file of a package needs is that package's own or
#    in its DEPENDS, and every DEPENDS entry is needed by one of its files
#    (the check OpenWrt's package build makes, and the other way round);
#  - the daemon finds its libwcplat through its own search path in the
#    package's layout (it runs: -v);
#  - the files the recipes install are there, the JSON files parse.
# WORK is a scratch folder (emptied). Exit status 77 (skipped) when the tree
# does not know an option the Makefile passes.
set -eu
src=$(cd "$1" && pwd)
work=$2
pkg=$src/packaging/openwrt
rm -rf "$work"
mkdir -p "$work/sdk/include" "$work/build" "$work/ipkg"
fail() { echo "FAIL: $*"; exit 1; }

# The SDK stand-in: what the Makefile uses of rules.mk, package.mk and
# cmake.mk. BuildPackage records each package's DEPENDS and gives targets
# to print variables, run Build/Prepare and run a package's install recipe.
cat >"$work/sdk/rules.mk" <<'EOF'
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
EOF
cat >"$work/sdk/include/package.mk" <<'EOF'
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install
define BuildPackage
  DEPENDS:=
  $$(eval $$(Package/$(1)))
  DEPENDS_$(1):=$$(DEPENDS)
  install-$(1):
	$$(call Package/$(1)/install,$(IPKG_DIR)/$(1))
endef
print-%:
	@echo '$($*)'
prepare:
	$(Build/Prepare)
EOF
: >"$work/sdk/include/cmake.mk"

omake() { make -s -C "$pkg" TOPDIR="$work/sdk" BUILD_DIR="$work/build" IPKG_DIR="$work/ipkg" "$@"; }
version=$(omake print-PKG_VERSION)
bdir=$(omake print-PKG_BUILD_DIR)
idir=$(omake print-PKG_INSTALL_DIR)
options=$(omake print-CMAKE_OPTIONS)
packages="wlcoord wlcoord-cli"

echo "== Build/Prepare"
omake prepare
[ -f "$bdir/CMakeLists.txt" ] || fail "Build/Prepare left no source in $bdir"
[ ! -e "$bdir/.git" ] || fail "Build/Prepare copied .git"

echo "== configure with cmake.mk's options and CMAKE_OPTIONS"
# shellcheck disable=SC2086 # the options are words
if ! cmake -S "$bdir" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_RPATH=TRUE -DCMAKE_STRIP=: -DBUILD_TESTING=OFF $options >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    fail "configure failed"
fi
unused=$(awk '/Manually-specified variables were not used/ { on = 1; next }
    on && /^--/ { on = 0 } on && $1 ~ /^WLCOORD_/ { printf "%s ", $1 }' "$work/configure.log")
if [ -n "$unused" ]; then
    echo "the tree does not know the Makefile's options: $unused(skipped)"
    exit 77
fi
sed -n '/^-- wlcoord /,/^-- Configuring done/p' "$work/configure.log" | grep -v 'Configuring done'

echo "== build, install into PKG_INSTALL_DIR"
ninja -C "$bdir" -j 4 >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; fail "build failed"; }
DESTDIR=$idir cmake --install "$bdir" >/dev/null

echo "== install recipes"
for p in $packages; do
    omake "install-$p" || fail "install recipe of $p failed"
done

# The OpenWrt package of a library the files need; "libc" for the C
# library, which every package has.
package_of() {
    case $1 in
    libnl-tiny.so*) echo libnl-tiny ;;
    libubus.so*) echo libubus ;;
    libubox.so*) echo libubox ;;
    libblobmsg_json.so*) echo libblobmsg-json ;;
    libatomic.so*) echo libatomic ;;
    libstdc++.so*) echo libstdcpp ;;
    libgcc_s.so*) echo libgcc ;;
    libedit.so*) echo libedit ;;
    libc.so* | ld-*.so* | ld.so* | libpthread.so* | libdl.so* | libm.so* | librt.so*) echo libc ;;
    *) echo "?$1" ;;
    esac
}

echo "== dependencies"
for p in $packages; do
    root=$work/ipkg/$p
    # Declared: +name and +(condition):name.
    declared=$(omake "print-DEPENDS_$p" | tr ' ' '\n' | sed -n 's/^+\(([^)]*):\)\{0,1\}\(.*\)$/\2/p' | sort -u)
    : >"$work/needs"
    for f in $(find "$root" -type f); do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
        for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            # The package's own library (libwcplat).
            [ -z "$(find "$root" -name "$lib")" ] || continue
            need=$(package_of "$lib")
            case $need in
            libc) ;;
            \?*) fail "$p: ${f#"$root"} needs ${need#?}, which no OpenWrt package is known to hold" ;;
            *) echo "$need ${f#"$root"}" >>"$work/needs" ;;
            esac
        done
    done
    for need in $(cut -d' ' -f1 "$work/needs" | sort -u); do
        echo "$declared" | grep -qx "$need" ||
            fail "$p: $(grep "^$need " "$work/needs" | head -n 1 | cut -d' ' -f2) needs $need, not in DEPENDS"
    done
    # Unconditional entries only: a conditional one holds on some targets.
    for dep in $(omake "print-DEPENDS_$p" | tr ' ' '\n' | sed -n 's/^+\([^(].*\)$/\1/p'); do
        grep -q "^$dep " "$work/needs" || fail "$p: DEPENDS names $dep, which none of its files needs"
    done
    echo "$p: DEPENDS $(omake "print-DEPENDS_$p"); needed: $(cut -d' ' -f1 "$work/needs" | sort -u | tr '\n' ' ')"
done

echo "== the packages' files"
d=$work/ipkg/wlcoord
for f in usr/sbin/wlcoord etc/init.d/wlcoord; do
    [ -x "$d/$f" ] || fail "wlcoord: no executable /$f"
done
for f in etc/config/wlcoord etc/capabilities/wlcoord.json usr/share/acl.d/wlcoord.json \
    usr/sbin/libpmlo.so usr/sbin/libdetsched.so usr/sbin/libadmctrl.so usr/sbin/libenergysvc.so \
    usr/sbin/liberpservice.so usr/lib/wlcoord/wcplat-nl80211.so; do
    [ -f "$d/$f" ] || fail "wlcoord: no /$f"
done
for f in etc/capabilities/wlcoord.json usr/share/acl.d/wlcoord.json; do
    python3 -m json.tool "$d/$f" >/dev/null || fail "wlcoord: /$f is no JSON"
done
[ -x "$work/ipkg/wlcoord-cli/usr/bin/wlcoord-cli" ] || fail "wlcoord-cli: no /usr/bin/wlcoord-cli"
[ ! -e "$d/usr/bin/wlcoord-cli" ] || fail "the cli is in the daemon's package too"
# The daemon loads its private library from the package's layout.
set +e
out=$("$d/usr/sbin/wlcoord" -v 2>&1)
st=$?
set -e
[ "$st" -eq 1 ] && echo "$out" | grep -q "Version: $version\$" ||
    fail "the packaged daemon does not run (status $st): $out"
echo "openwrt feed: prepared, built, both packages installed and checked"
