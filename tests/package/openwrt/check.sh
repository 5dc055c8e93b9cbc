#!/bin/sh
# SPDX-License-Identifier: MIT
# check.sh SOURCE VERSION: the procd init script of package/wlcoord renders
# UCI configurations into the daemon's INI file as expected (a table of
# cases below) and hands procd the instance it should; the package Makefile
# has what an OpenWrt SDK build needs, with the project's VERSION.
set -eu
src=$1
version=$2
pkg=$src/package/wlcoord
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# One case: UCI file text, expected INI body (after the header comment) and
# expected logger lines.
run_case() {
	name=$1 uci_text=$2 want_ini=$3 want_log=$4
	mkdir -p "$t/$name/config"
	printf '%s\n' "$uci_text" >"$t/$name/config/wlcoord"
	: >"$t/$name/procd.log"
	(
		UCI_CONFIG_DIR=$t/$name/config PROCD_LOG=$t/$name/procd.log
		WLCOORD_CONF=$t/$name/var/etc/wlcoord.conf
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
	want_procd="open_instance 
set_param command /usr/sbin/wlcoord -C $t/$name/var/etc/wlcoord.conf
set_param respawn 3600 5 5
set_param stdout 1
set_param stderr 1
set_param file $t/$name/var/etc/wlcoord.conf /etc/config/wlcoord
set_param term_timeout 30
close_instance 
reload_trigger wlcoord"
	got_procd=$(grep -v '^logger' "$t/$name/procd.log")
	[ "$got_procd" = "$want_procd" ] || fail "$name: procd calls
--- got
$got_procd
--- want
$want_procd"
	[ ! -e "$t/$name/var/etc/wlcoord.conf.new" ] || fail "$name: temporary file left"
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

# The configuration the package installs.
run_case shipped "$(cat "$pkg/files/wlcoord.config")" "$all_on" ""

# Missing options are left out (the daemon's defaults apply: a missing
# enable means enabled); values in either quoting or none.
run_case partial "config wlcoord 'main'
	option netlink_interface \"wlan1\"
config service 'admctrl'
	option enable 0
config service 'erp'
	option enable '2'" '[main]
NetlinkInterface = wlan1
[pmlo]
[detsched]
[admctrl]
enable = 0
[energy]
[erp]
enable = 2' ""

# Nothing configured: no interface, so the daemon runs the built-in ERP
# body alone.
run_case empty "" '[main]
[pmlo]
[detsched]
[admctrl]
[energy]
[erp]' ""

# Values that are no interface name or no number never reach the file.
run_case bad "config wlcoord 'main'
	option netlink_interface 'wlan0 ]x'
config service 'pmlo'
	option enable 'yes'
config service 'energy'
	option enable '1'" '[main]
[pmlo]
[detsched]
[admctrl]
[energy]
enable = 1
[erp]' "logger -t wlcoord netlink_interface 'wlan0 ]x' is no interface name, left out
logger -t wlcoord pmlo: enable 'yes' is not a number, left out"

# The package Makefile: what an SDK build of a feed package needs.
mk=$pkg/Makefile
for pattern in \
	'^include \$(TOPDIR)/rules.mk$' \
	'^PKG_NAME:=wlcoord$' \
	"^PKG_VERSION:=$version\$" \
	'^PKG_RELEASE:=[0-9][0-9]*$' \
	'^PKG_SOURCE_PROTO:=' '^PKG_SOURCE_URL:=' '^PKG_SOURCE_VERSION:=' \
	'^PKG_LICENSE:=MIT$' '^PKG_LICENSE_FILES:=LICENSE$' '^PKG_MAINTAINER:=' \
	'^include \$(INCLUDE_DIR)/package.mk$' '^include \$(INCLUDE_DIR)/cmake.mk$' \
	'^CMAKE_OPTIONS +=' '-DWLCOORD_TESTS=OFF' '-DWLCOORD_PLUGIN_DIR=/usr/sbin/' \
	'^define Package/wlcoord$' '^  SECTION:=' '^  CATEGORY:=' '^  TITLE:=' '^  DEPENDS:=' \
	'^define Package/wlcoord/description$' '^define Package/wlcoord/conffiles$' \
	'^/etc/config/wlcoord$' '^define Package/wlcoord/install$' \
	'^\$(eval \$(call BuildPackage,wlcoord))$'; do
	grep -q -- "$pattern" "$mk" || fail "Makefile lacks $pattern"
done
# Files the install recipe takes from the package folder exist.
for f in $(grep -o '\./files/[A-Za-z0-9._-]*' "$mk" | sort -u); do
	[ -f "$pkg/$f" ] || fail "Makefile installs $f, which is missing"
done
# Recipe lines begin with a tab, as make wants.
awk '/^define Package\/wlcoord\/install$/ { on = 1; next } /^endef$/ { on = 0 }
	on && !/^\t/ { print "not a tab: " $0; bad = 1 } END { exit bad }' "$mk" ||
	fail "install recipe lines must start with a tab"

if [ "$fails" -ne 0 ]; then
	echo "$fails failures"
	exit 1
fi
echo "openwrt: 4 renderings and the package Makefile checked"
