#!/bin/sh
# SPDX-License-Identifier: MIT
# check.sh SOURCE VERSION [UCI]: the procd init script of packaging/openwrt
# renders UCI configurations into the daemon's INI file as expected (a table
# of cases below) and hands procd the instance it should, jail included; the
# package Makefile has what an OpenWrt build of the feed needs, with the
# project's VERSION. UCI is OpenWrt's uci program (scripts/vendor.sh builds
# it): the configurations are read by it; without it, by the stand-in of
# stubs.sh.
set -eu
src=$1
version=$2
uci_bin=${3:-}
pkg=$src/packaging/openwrt
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
if [ -n "$uci_bin" ] && [ -x "$uci_bin" ]; then
	echo "configurations read by $uci_bin"
else
	uci_bin=""
	echo "configurations read by the stand-in of stubs.sh (no uci installed)"
fi

# One case: UCI file text, expected INI body (after the header comment),
# expected logger lines, and the plug-ins installed.
run_case() {
	name=$1 uci_text=$2 want_ini=$3 want_log=$4 plugins=${5:-}
	mkdir -p "$t/$name/config" "$t/$name/sbin"
	printf '%s\n' "$uci_text" >"$t/$name/config/wlcoord"
	for f in $plugins; do : >"$t/$name/sbin/$f"; done
	: >"$t/$name/procd.log"
	(
		UCI_CONFIG_DIR=$t/$name/config PROCD_LOG=$t/$name/procd.log UCI_BIN=$uci_bin
		WLCOORD_CONF=$t/$name/var/etc/wlcoord.conf WLCOORD_PLUGINS=$t/$name/sbin
		WLCOORD_RUN=$t/$name/run/wlcoord
		. "$here/stubs.sh"
		. "$pkg/files/wlcoord.init"
		start_service
		service_triggers
	)
	got=$(sed 1d "$t/$name/var/etc/wlcoord.conf")
	[ "$got" = "$want_ini" ] || fail "$name: INI
--- got
$got
--- want
$want_ini"
	got_log=$(grep '^logger' "$t/$name/procd.log" || true)
	[ "$got_log" = "$want_log" ] || fail "$name: logger lines: '$got_log', want '$want_log'"
	conf=$t/$name/var/etc/wlcoord.conf
	mounts=""
	for f in $plugins; do mounts="$mounts
add_jail_mount $t/$name/sbin/$f"; done
	want_procd="open_instance 
set_param command /usr/sbin/wlcoord -C $conf
set_param respawn 3600 5 5
set_param stdout 1
set_param stderr 1
set_param file $conf /etc/config/wlcoord
set_param term_timeout 30
set_param capabilities /etc/capabilities/wlcoord.json
set_param no_new_privs 1
add_jail wlcoord ubus procfs
add_jail_mount $conf$mounts
add_jail_mount_rw $t/$name/run/wlcoord
close_instance 
reload_trigger wlcoord"
	got_procd=$(grep -v '^logger' "$t/$name/procd.log")
	[ "$got_procd" = "$want_procd" ] || fail "$name: procd calls
--- got
$got_procd
--- want
$want_procd"
	[ ! -e "$conf.new" ] || fail "$name: temporary file left"
	# The folder the jail mounts writable exists before procd starts it.
	[ -d "$t/$name/run/wlcoord" ] || fail "$name: no $t/$name/run/wlcoord"
}

all_on='[main]
NetlinkInterface = wlan0
[pmlo]
enable = 1
[detsched]
enable = 1
[admctrl]
enable = 1
[energy]
enable = 1
[erp]
enable = 1'

# The configuration the package installs, with every sample plug-in.
run_case shipped "$(cat "$pkg/files/wlcoord.config")" "$all_on" "" \
	"libpmlo.so libdetsched.so libadmctrl.so libenergysvc.so liberpservice.so"

# "enabled" as OpenWrt names it, with its boolean words; the older
# "enable" where "enabled" is missing, "enabled" first where both are; a
# number is kept (ERP: anything but 1 is the built-in body). Missing options
# are left out (the daemon's defaults apply: a missing enable is enabled);
# values in either quoting or none. Only the plug-ins present are mounted.
run_case names "config wlcoord 'main'
	option netlink_interface \"wlan1\"
config service 'pmlo'
	option enabled 'no'
config service 'detsched'
	option enabled on
config service 'admctrl'
	option enable 0
config service 'energy'
	option enabled 'false'
	option enable '1'
config service 'erp'
	option enable '2'" '[main]
NetlinkInterface = wlan1
[pmlo]
enable = 0
[detsched]
enable = 1
[admctrl]
enable = 0
[energy]
enable = 0
[erp]
enable = 2' "" "libpmlo.so liberpservice.so"

# Nothing configured: no interface, so the daemon runs the built-in ERP
# body alone.
run_case empty "" '[main]
[pmlo]
[detsched]
[admctrl]
[energy]
[erp]' ""

# Values that are no interface name, no boolean and no number never reach
# the file.
run_case bad "config wlcoord 'main'
	option netlink_interface 'wlan0 ]x'
config service 'pmlo'
	option enabled 'maybe'
config service 'detsched'
	option enable '-1'
config service 'energy'
	option enabled '1'" '[main]
[pmlo]
[detsched]
[admctrl]
[energy]
enable = 1
[erp]' "logger -t wlcoord netlink_interface 'wlan0 ]x' is no interface name, left out
logger -t wlcoord pmlo: enabled 'maybe' is neither a boolean nor a number, left out
logger -t wlcoord detsched: enable '-1' is neither a boolean nor a number, left out"

# reload_service: the new rendering goes into the file the daemon was
# started with (its inode: a jail mounts that file), nothing is left beside
# it, and procd is asked to signal the daemon (SIGHUP, procd's default).
r=$t/reload
mkdir -p "$r/config"
printf '%s\n' "config service 'energy'
	option enabled '1'" >"$r/config/wlcoord"
: >"$r/procd.log"
(
	UCI_CONFIG_DIR=$r/config PROCD_LOG=$r/procd.log UCI_BIN=$uci_bin
	WLCOORD_CONF=$r/wlcoord.conf WLCOORD_PLUGINS=$r/sbin WLCOORD_RUN=$r/run
	. "$here/stubs.sh"
	. "$pkg/files/wlcoord.init"
	wlcoord_render "$WLCOORD_CONF"
	ls -i "$WLCOORD_CONF" >"$r/inode.before"
	printf '%s\n' "config service 'energy'
	option enabled '0'" >"$r/config/wlcoord"
	reload_service
	ls -i "$WLCOORD_CONF" >"$r/inode.after"
)
[ "$(cut -d' ' -f1 <"$r/inode.before")" = "$(cut -d' ' -f1 <"$r/inode.after")" ] ||
	fail "reload: the rendering replaced the file instead of writing into it"
grep -qx 'enable = 0' "$r/wlcoord.conf" || fail "reload: the new rendering is not in the file"
[ -z "$(ls "$r" | grep 'wlcoord.conf.')" ] || fail "reload: files left beside: $(ls "$r")"
[ "$(cat "$r/procd.log")" = "send_signal wlcoord" ] || fail "reload: procd calls: $(cat "$r/procd.log")"

# The package Makefile: what an OpenWrt build of the feed needs, and no
# placeholder source.
mk=$pkg/Makefile
for pattern in \
	'^include \$(TOPDIR)/rules.mk$' \
	'^PKG_NAME:=wlcoord$' \
	"^PKG_VERSION:=$version\$" \
	'^PKG_RELEASE:=[0-9][0-9]*$' \
	'^PKG_LICENSE:=MIT$' '^PKG_LICENSE_FILES:=LICENSE$' \
	'^include \$(INCLUDE_DIR)/package.mk$' '^include \$(INCLUDE_DIR)/cmake.mk$' \
	'^CMAKE_OPTIONS +=' '-DWLCOORD_NETLINK=tiny' '-DWLCOORD_WITH_NL80211=ON' \
	'-DWLCOORD_WITH_UBUS=ON' '-DWLCOORD_TESTS=OFF' '-DWLCOORD_FAULTS=OFF' \
	'-DWLCOORD_PLUGIN_DIR=/usr/sbin/' '-DCMAKE_SKIP_RPATH=FALSE' \
	'^define Package/wlcoord$' '^  SECTION:=' '^  CATEGORY:=' '^  TITLE:=' \
	'^  DEPENDS:=.*+libnl-tiny' '^  DEPENDS:=.*+libubus' '^  DEPENDS:=.*+libubox' \
	'^define Package/wlcoord/description$' '^define Package/wlcoord/conffiles$' \
	'^/etc/config/wlcoord$' '^define Package/wlcoord/install$' \
	'^define Package/wlcoord-cli$' '^define Package/wlcoord-cli/install$' \
	'/usr/share/acl.d/wlcoord.json$' \
	'^\$(eval \$(call BuildPackage,wlcoord))$' '^\$(eval \$(call BuildPackage,wlcoord-cli))$'; do
	grep -q -- "$pattern" "$mk" || fail "Makefile lacks $pattern"
done
for pattern in example.org PKG_MIRROR_HASH PKG_SOURCE_URL; do
	! grep -q -- "$pattern" "$mk" || fail "Makefile has $pattern"
done
# Files the install recipes take from the package folder exist.
for f in $(grep -o '\./files/[A-Za-z0-9._-]*' "$mk" | sort -u); do
	[ -f "$pkg/$f" ] || fail "Makefile installs $f, which is missing"
done
# Recipe lines begin with a tab, as make wants.
awk '/^define Package\/[a-z-]*\/install$/ { on = 1; next } /^endef$/ { on = 0 }
	on && !/^\t/ { print "not a tab: " $0; bad = 1 } END { exit bad }' "$mk" ||
	fail "install recipe lines must start with a tab"

if [ "$fails" -ne 0 ]; then
	echo "$fails failures"
	exit 1
fi
echo "openwrt: 4 renderings, the procd instance, its reload and the package Makefile checked"
