#!/bin/sh
# SPDX-License-Identifier: MIT
# The checks of debs.sh, chrooted into the throw-away root.
set -eu
cd /tmp/debs
fail() { echo "debs: $*"; exit 1; }

echo "== dpkg -i"
dpkg -i wlcoord_*.deb wlcoord-dev_*.deb >dpkg-i.log 2>&1 || { cat dpkg-i.log; fail "dpkg -i failed"; }
dpkg -s wlcoord | grep -q '^Status: install ok installed' || fail "wlcoord not installed"
files=$(dpkg -L wlcoord wlcoord-dev | sort -u)
[ "$(cat /var/lib/dpkg/info/wlcoord.conffiles)" = /etc/wlcoord.conf ] || fail "conffile list"
# Installing started and enabled nothing.
[ ! -e /etc/systemd/system/multi-user.target.wants/wlcoord.service ] || fail "unit enabled by install"

echo "== systemd-analyze verify"
# Checks the unit's syntax, its directives, its program and its man pages.
if ! systemd-analyze verify /usr/lib/systemd/system/wlcoord.service >verify.log 2>&1 ||
    [ -s verify.log ]; then
    cat verify.log
    fail "unit file not clean"
fi
echo "clean"

echo "== wlcoord -v"
set +e
/usr/sbin/wlcoord -v 2>version.txt
st=$?
set -e
[ "$st" -eq 1 ] || fail "wlcoord -v exit status $st"
grep -q 'L1: Version: [0-9.]*$' version.txt || fail "no version line: $(cat version.txt)"
cat version.txt

echo "== installed daemon with the simulated driver"
ip link set lo up
mkfifo drv.in drv.out dmn.out
# drvsim takes commands on its standard input and ends at its end: keep it
# open (read and write, so that the open does not wait).
exec 5<>drv.in
/usr/bin/wlcoord-drvsim wlan0 >drv.out 2>&1 <drv.in &
drv=$!
exec 3<drv.out
while IFS= read -r line <&3; do
    case $line in *"drvsim: listening on"*) break ;; esac
done
cat <&3 >drv.log &
cat >wlcoord.conf <<'CONF'
[main]
NetlinkInterface = wlan0
CONF
# Every enable key missing: all five plug-ins of /usr/sbin/ run. The
# simulated link by name: the package's default is nl80211.
WCR_DRIVER_LINK=sim WCR_DBG_LEVELS=2 WCR_PLUGIN_PERIOD_MS=0 /usr/sbin/wlcoord -C /tmp/debs/wlcoord.conf 2>dmn.out &
dmn=$!
exec 4<dmn.out
# The handshake and five services ready, as the daemon logs them.
need=6
while [ "$need" -gt 0 ] && IFS= read -r line <&4; do
    echo "$line" >>daemon.log
    case $line in
    *"handshake with the driver complete"* | *": service "[1-5]" ready"*) need=$((need - 1)) ;;
    esac
done
cat <&4 >>daemon.log &
[ "$need" -eq 0 ] || { cat daemon.log; fail "daemon did not get ready"; }
status=$(/usr/bin/wlcoord-cli services status)
echo "$status"
# The service rows follow the two header lines; a name of 10 or more runs
# into the id, so the columns are counted from the end: Created, INIT_COMP,
# JOINABLE are the last three.
ready=$(echo "$status" |
    awk 'NR > 2 && $(NF-2) == "y" && $(NF-1) == "y" { n++ } END { print n + 0 }')
[ "$ready" -eq 5 ] || fail "$ready of 5 services ready"
echo "$status" | grep -q 'Init handshake comp: y' || fail "no handshake"
kill -TERM "$dmn"
set +e
wait "$dmn"
st=$?
set -e
[ "$st" -eq 0 ] || { cat daemon.log; fail "daemon exit status $st"; }
grep -q 'Leaving wc executive program' daemon.log || fail "no orderly shutdown"
echo quit >&5
wait "$drv" || true

echo "== dpkg -r"
echo "# edited by the administrator" >>/etc/wlcoord.conf
dpkg -r wlcoord-dev wlcoord >dpkg-r.log 2>&1 || { cat dpkg-r.log; fail "dpkg -r failed"; }
left=""
for f in $files; do
    if [ -L "$f" ] || [ -f "$f" ]; then left="$left $f"; fi
done
echo "left after dpkg -r:$left"
[ "$left" = " /etc/wlcoord.conf" ] || fail "left behind:$left"
grep -q '^# edited by the administrator$' /etc/wlcoord.conf || fail "conffile changed"
dpkg -s wlcoord | grep -q '^Status: deinstall ok config-files' || fail "not in config-files state"
dpkg --purge wlcoord >/dev/null
[ ! -e /etc/wlcoord.conf ] || fail "conffile left after purge"
echo "debs: installed, run, removed (conffile kept), purged"
