# SPDX-License-Identifier: MIT
# Helpers of the VM tests (bash, sourced; run inside the guest as root).
# $B is the build tree. Everything the tests write goes under $T (/run).
B=${B:?build tree}
T=$(mktemp -d "${TMPDIR:-/run/tmp}/wcvm.XXXXXX")
LOG=$T/log
MARK=0
DPID=

say() { printf '%s\n' "$*"; }
fail() {
    say "FAIL: $*"
    if [ -f "$LOG" ]; then
        say "---- last daemon log lines:"
        tail -n 60 "$LOG"
    fi
    [ -f "$T/stderr" ] && { say "---- daemon stderr:"; tail -n 20 "$T/stderr"; }
    if daemon_alive && command -v gdb >/dev/null; then
        say "---- daemon threads:"
        gdb -q -batch -p "$DPID" -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(#|Thread)' | head -80
    fi
    say "---- kernel log:"
    dmesg | tail -n 25
    daemon_stop
    exit 1
}

# Log lines count from here on.
mark() { MARK=$(stat -c %s "$LOG" 2>/dev/null || echo 0); }
since_mark() { tail -c +$((MARK + 1)) "$LOG"; }

# Waits for a line matching the extended regex $1 after the mark, at most
# $2 seconds (default 60). The wait is for the line itself: tail follows
# the log through inotify.
wait_log() {
    local pat=$1 t=${2:-60} fifo=$T/fifo.$RANDOM r=0
    mkfifo "$fifo"
    tail -c +$((MARK + 1)) -F "$LOG" >"$fifo" 2>/dev/null &
    local tp=$!
    timeout "$t" grep -m1 -q -E -- "$pat" <"$fifo" || r=1
    kill "$tp" 2>/dev/null
    wait "$tp" 2>/dev/null
    rm -f "$fifo"
    return $r
}
need_log() { wait_log "$1" "${2:-60}" || fail "no line /$1/ within ${2:-60} s"; }

# Lines of the log after the mark that match $1, in order, each after the
# one before. Returns 1 at the first missing one.
in_order() {
    since_mark | awk -v pats="$*" 'BEGIN { n = split(pats, p, "|"); i = 1 }
        i <= n && $0 ~ p[i] { i++ } END { exit i <= n ? 1 : 0 }'
}

cli() { "$B/bin/wlcoord-cli" "$@"; }
radio() { cli radio show; }

# Starts the daemon on the nl80211 link with the services named in $@
# (pmlo detsched erp admctrl energy; none: no service). WCVM_PLUGINS picks
# the folder of the plug-ins (default: the samples).
daemon_start() {
    local plug=$T/plug conf=$T/wlcoord.conf s
    daemon_stop # one daemon at a time: the shell's port is fixed
    rm -rf "$plug"
    mkdir -p "$plug"
    cp "${WCVM_PLUGINS:-$B/plugins}"/*.so "$plug"/
    [ -d "${WCVM_EXTRA_PLUGINS:-/nonexistent}" ] && cp "$WCVM_EXTRA_PLUGINS"/*.so "$plug"/
    printf '[main]\nNetlinkInterface = %s\n' "${WCVM_IFNAME:-wlan0}" >"$conf"
    for s in pmlo energy admctrl detsched erp; do
        case " $* " in *" $s "*) printf '[%s]\nenable = 1\n' "$s" ;; *) printf '[%s]\nenable = 0\n' "$s" ;; esac >>"$conf"
    done
    : >"$LOG"
    MARK=0
    # The plug-ins are loaded from the folder the build names: a mount
    # namespace of the daemon's own shows it ours.
    local dir
    dir=$(sed -n 's/^WLCOORD_PLUGIN_DIR:STRING=//p' "$B/CMakeCache.txt")
    [ -d "$dir" ] || fail "plug-in folder $dir of the build not found"
    WCR_DRIVER_LINK=${WCR_DRIVER_LINK:-nl80211} WCR_DBG_FILE=$LOG WCR_DBG_LEVELS=${WCVM_LEVELS:-WC=2,PMLO=0,DETSCHED=0,ERP_SERVICE=0,ADMCTRL=0,ENERGYSVC=1} \
        WCR_VENDOR_ID=${WCR_VENDOR_ID:-0x001374} WCR_PLUGIN_PERIOD_MS=${WCVM_PERIOD:-100} \
        WCR_UBUS_SOCKET=${WCR_UBUS_SOCKET:-off} \
        unshare -m sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$plug" "$dir" \
        "$B/bin/wlcoord" -C "$conf" >"$T/stderr" 2>&1 &
    DPID=$!
    need_log 'shell: serving' 60
}
# Starts the daemon as the systemd unit and the procd script start it: the
# unit's command line (wlcoord -C FILE, FILE our own configuration), no
# environment of ours (no WCR_*: the default link, the default log levels),
# its log on standard error. No service: none needs a plug-in folder.
daemon_start_as_unit() {
    local unit=$B/packaging/wlcoord.service init conf=$T/wlcoord.conf exec s
    daemon_stop
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    case $exec in
    */wlcoord\ -C\ *) ;;
    *) fail "the unit's ExecStart is not 'wlcoord -C FILE': $exec" ;;
    esac
    grep -q '^Environment' "$unit" && fail "the unit sets an environment"
    init=$(find "$here/../.." -maxdepth 4 -name wlcoord.init -path "*files*" 2>/dev/null | head -1)
    if [ -n "$init" ]; then
        grep -q 'procd_set_param command "$PROG" -C "$WLCOORD_CONF"$' "$init" ||
            fail "the procd script does not start 'wlcoord -C FILE'"
        grep -q 'procd_set_param env' "$init" && fail "the procd script sets an environment"
    fi
    printf '[main]\nNetlinkInterface = %s\n' "${WCVM_IFNAME:-wlan0}" >"$conf"
    for s in pmlo energy admctrl detsched erp; do
        printf '[%s]\nenable = 0\n' "$s" >>"$conf"
    done
    : >"$LOG"
    MARK=0
    say "started as the unit: ExecStart=$exec -> env -i $B/bin/wlcoord -C $conf"
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$B/bin/wlcoord" -C "$conf" >"$LOG" 2>&1 &
    DPID=$!
    need_log 'shell: serving' 60
}
daemon_stop() {
    [ -n "$DPID" ] || return 0
    kill -TERM "$DPID" 2>/dev/null
    wait "$DPID" 2>/dev/null
    DPID=
}
daemon_alive() { [ -n "$DPID" ] && kill -0 "$DPID" 2>/dev/null; }

# Waits until `radio show` has a line matching $1: asked again after each
# new log line, at most $2 seconds.
wait_radio() {
    local pat=$1 t=${2:-60} end=$(($(date +%s) + ${2:-60}))
    while :; do
        radio | grep -q -E -- "$pat" && return 0
        [ "$(date +%s)" -lt "$end" ] || return 1
        mark
        wait_log '.' 2 || true
    done
}

hwsim_unload() { modprobe -r mac80211_hwsim 2>/dev/null || true; }
hwsim_load() { modprobe mac80211_hwsim radios="$1" || fail "modprobe mac80211_hwsim radios=$1"; }

# The radio table and the kernel, in the same words: one line per wiphy
# (name index bands...) and one per interface (wiphy name ifindex mac type).
table_view() {
    radio | awk '
        /^wiphy / && /valid=1/ { n = split($0, f, /[ =]/); for (i = 1; i < n; i++) kv[f[i]] = f[i + 1];
            slot[kv["slot"]] = kv["name"]; idx[kv["name"]] = kv["index"]; valid[kv["slot"]] = 1 }
        /^band / { n = split($0, f, /[ =]/); for (i = 1; i < n; i++) kv[f[i]] = f[i + 1];
            if (valid[kv["slot"]]) bands[slot[kv["slot"]]] = bands[slot[kv["slot"]]] " " kv["band"] ":" kv["channels"] }
        /^if / { n = split($0, f, /[ =]/); for (i = 1; i < n; i++) kv[f[i]] = f[i + 1];
            if (valid[kv["slot"]]) print "if", kv["wiphy"], kv["name"], kv["ifindex"], kv["mac"], kv["type"] }
        END { for (n in idx) print "wiphy", n, idx[n] bands[n] }' | sort
}
kernel_view() {
    {
        iw phy | awk '
            function flush() { if (name != "") print "wiphy", name, idx b }
            /^Wiphy / { flush(); name = $2; idx = ""; b = ""; band = "" }
            /wiphy index:/ { idx = $3 }
            /^\tBand [0-9]+:/ { if (band != "") b = b " " bn[band] ":" cnt; band = $2; sub(":", "", band); cnt = 0 }
            /^\t\t\t\* [0-9.]+ MHz/ { if (band != "") cnt++ }
            /^\t[A-Z]/ && !/^\tBand/ { if (band != "") { b = b " " bn[band] ":" cnt; band = "" } }
            BEGIN { bn[1] = "2.4GHz"; bn[2] = "5GHz"; bn[3] = "60GHz"; bn[4] = "6GHz"; bn[5] = "S1G" }
            END { if (band != "") b = b " " bn[band] ":" cnt; flush() }'
        iw dev | awk '
            /^phy#/ { phy = substr($1, 5) }
            /^\tInterface / { name = $2 }
            /^\t\tifindex / { ifx = $2 }
            /^\t\taddr / { mac = $2 }
            /^\t\ttype / { t = $2; if (t == "managed") t = "station"; else if (t == "AP") t = "ap";
                print "if", phy, name, ifx, mac, t }'
    } | sort
}
same_as_kernel() {
    table_view >"$T/table.txt"
    kernel_view >"$T/kernel.txt"
    diff -u "$T/kernel.txt" "$T/table.txt" >"$T/diff.txt"
}
need_same() {
    same_as_kernel || { cat "$T/diff.txt"; fail "radio table differs from the kernel ($1)"; }
}
# The table against the kernel for the wiphys the table holds (a full
# table leaves the kernel's other radios out).
same_for_table() {
    table_view >"$T/table.txt"
    awk '$1 == "wiphy" { print "^wiphy " $2 " "; print "^if " $3 " " }' "$T/table.txt" >"$T/pats.txt"
    kernel_view | grep -E -f "$T/pats.txt" >"$T/kernel.txt"
    diff -u "$T/kernel.txt" "$T/table.txt" >"$T/diff.txt"
}
# Waits until same_for_table holds, asked again after each new log line,
# at most $1 seconds.
wait_same_for_table() {
    local end=$(($(date +%s) + $1))
    until same_for_table; do
        [ "$(date +%s)" -lt "$end" ] || { cat "$T/diff.txt"; return 1; }
        mark
        wait_log '.' 2 || true
    done
}
# As need_same, the kernel's lines matching the extended regex $2 left out
# (the objects the table cannot hold).
need_same_except() {
    table_view >"$T/table.txt"
    kernel_view | grep -v -E -- "$2" >"$T/kernel.txt"
    diff -u "$T/kernel.txt" "$T/table.txt" >"$T/diff.txt" ||
        { cat "$T/diff.txt"; fail "radio table differs from the kernel ($1)"; }
}
no_level0() {
    if grep -E ' L0: ' "$LOG" | grep -v -E "${1:-^$}" >"$T/l0.txt"; then
        cat "$T/l0.txt"
        fail "level-0 lines in the log"
    fi
}
