#!/bin/sh
# SPDX-License-Identifier: MIT
# The checks of debs.sh, chrooted into the throw-away root.
set -eu
cd /tmp/debs
fail() { echo "debs: $*"; exit 1; }
# SIGTERM to daemon $1, then waits for $2 (the daemon, or the tracer around
# it): exit status 0, else its log $3 and a failure saying $4.
term_wait() {
    kill -TERM "$1"
    set +e
    wait "$2"
    st=$?
    set -e
    [ "$st" -eq 0 ] || { cat "$3"; fail "$4: exit status $st"; }
}

echo "== dpkg -i"
dpkg -i wlcoord_*.deb wlcoord-dev_*.deb >dpkg-i.log 2>&1 || { cat dpkg-i.log; fail "dpkg -i failed"; }
dpkg -s wlcoord | grep -q '^Status: install ok installed' || fail "wlcoord not installed"
files=$(dpkg -L wlcoord wlcoord-dev | sort -u)
[ "$(cat /var/lib/dpkg/info/wlcoord.conffiles)" = /etc/wlcoord.conf ] || fail "conffile list"
# Installing started and enabled nothing.
wants=/etc/systemd/system/multi-user.target.wants/wlcoord.service
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "unit enabled by install"
echo "$files" | grep -qx /usr/share/doc/wlcoord-dev/plugins.md.gz || fail "no plug-in guide in wlcoord-dev"
# The man page names the unit where the package put it.
echo "$files" | grep -qx /usr/lib/systemd/system/wlcoord.service || fail "unit not in /usr/lib/systemd/system"
zcat /usr/share/man/man8/wlcoord.8.gz | grep -q '^\.I /usr/lib/systemd/system/wlcoord.service$' ||
    fail "wlcoord(8) names another path of the unit"
# The administrator enables it (no systemd runs here: systemctl writes the
# links itself).
SYSTEMD_OFFLINE=1 systemctl enable wlcoord.service >enable.log 2>&1 || { cat enable.log; fail "systemctl enable failed"; }
[ -L "$wants" ] || { cat enable.log; fail "systemctl enable made no $wants"; }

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
# package has no fault injection: WCR_FAIL fails nothing. Run under strace,
# for the unit's system call filter (below). The simulated link by name:
# the package's default is nl80211.
WCR_DRIVER_LINK=sim WCR_FAIL=erp_main_init,db_mgr_init WCR_DBG_LEVELS=2 WCR_PLUGIN_PERIOD_MS=0 \
    strace -f -qq -o syscalls.trace /usr/sbin/wlcoord -C /tmp/debs/wlcoord.conf 2>dmn.out &
tracer=$!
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
dmn=$(echo "$status" | sed -n 's/^WC ThreadID: *\([0-9]*\).*/\1/p')
# The netlink library is the nl80211 link's alone.
! grep -q -e /libnl- -e /wcplat-nl80211 "/proc/$dmn/maps" || fail "netlink mapped on the simulated link"
# The operator's paths too: the deinit / reinit cycle, every thread joined
# and created again, the radio listing.
for c in "services reinit all" "services restart all" "radio show" "services status"; do
    # shellcheck disable=SC2086 # the words are the command's arguments
    /usr/bin/wlcoord-cli $c >/dev/null || fail "wlcoord-cli $c failed"
done
term_wait "$dmn" "$tracer" daemon.log "daemon"
grep -q 'Leaving wc executive program' daemon.log || fail "no orderly shutdown"
! grep -q 'plat_fail' daemon.log || fail "fault injection in the package: $(grep plat_fail daemon.log)"
echo quit >&5
wait "$drv" || true

echo "== installed daemon on its default link, nl80211"
# It loads the link's module, which maps the netlink library; cfg80211 may
# or may not be there, the link waits for it either way.
mkfifo nl.out
WCR_DBG_LEVELS=1 /usr/sbin/wlcoord -C /tmp/debs/wlcoord.conf 2>nl.out &
nl=$!
exec 6<nl.out
found=""
while IFS= read -r line <&6; do
    echo "$line" >>nl.log
    case $line in *"driver link nl80211 (the default)"*) found=1; break ;; esac
done
cat <&6 >>nl.log &
[ -n "$found" ] || { cat nl.log; fail "the installed daemon did not start its nl80211 link"; }
grep -q /wcplat-nl80211.so "/proc/$nl/maps" || fail "the nl80211 module is not mapped"
grep -q /libnl- "/proc/$nl/maps" || fail "no netlink library mapped on the nl80211 link"
term_wait "$nl" "$nl" nl.log "daemon on the nl80211 link"
echo "module and netlink library mapped"

echo "== wlcoord-plugin-check on the packaged P-MLO sample and the SDK's example"
# The SDK's check runs the packaged daemon and driver (stripped, hardened)
# from their installed places.
for f in /usr/bin/wlcoord-plugin-check /usr/share/man/man1/wlcoord-plugin-check.1.gz; do
    echo "$files" | grep -qx "$f" || fail "no $f in wlcoord-dev"
done
/usr/bin/wlcoord-plugin-check --cycles 3 /usr/sbin/libpmlo.so >plugcheck.txt 2>&1 ||
    { cat plugcheck.txt; fail "wlcoord-plugin-check failed on the packaged sample"; }
cat plugcheck.txt
# And the SDK's example, built against the installed SDK alone.
cp -r /usr/share/doc/wlcoord-dev/examples/plugin example
make -C example CFLAGS="-O2 -Wall -Wextra -Werror" >example.log 2>&1 ||
    { cat example.log; fail "the SDK's example did not build"; }
/usr/bin/wlcoord-plugin-check --cycles 3 example/libpmlo.so >plugcheck.txt 2>&1 ||
    { cat plugcheck.txt; fail "wlcoord-plugin-check failed on the SDK's example"; }
cat plugcheck.txt

echo "== system calls against the unit's SystemCallFilter="
# No systemd runs here to apply the filter: every call the daemon made must
# be in the sets the unit allows and in none it denies.
unit=/usr/lib/systemd/system/wlcoord.service
expand() {   # a set or a call -> its calls, one a line
    case $1 in
    @*) systemd-analyze syscall-filter "$1" </dev/null | sed -n '2,$s/^ *\([@a-z0-9_-]*\)$/\1/p' |
        while read -r x; do expand "$x"; done ;;
    *) echo "$1" ;;
    esac
}
allowed=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit")
denied=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit")
[ -n "$allowed" ] || fail "no SystemCallFilter= allow list in the unit"
for s in $allowed; do expand "$s"; done | sort -u >allowed.txt
for s in $denied; do expand "$s"; done | sort -u >denied.txt
awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z_0-9]+\(/)) print substr($0, 1, RLENGTH - 1) }' \
    syscalls.trace | sort -u >used.txt
[ -s used.txt ] || fail "no system calls traced"
outside=$(comm -23 used.txt allowed.txt | tr '\n' ' ')
blocked=$(comm -12 used.txt denied.txt | tr '\n' ' ')
[ -z "$outside$blocked" ] || fail "calls the filter refuses: ${outside}${blocked}"
echo "$(wc -l <used.txt) calls, all allowed"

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
# Nothing of the unit is left: the administrator's enable link, the mask
# the removal made, the helper's records.
for f in "$wants" /etc/systemd/system/wlcoord.service \
    /var/lib/systemd/deb-systemd-helper-enabled/wlcoord.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/wlcoord.service \
    /var/lib/systemd/deb-systemd-helper-masked/wlcoord.service; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "left after purge: $f"
done
echo "debs: installed, enabled, run, removed (conffile kept), purged (no unit links left)"
