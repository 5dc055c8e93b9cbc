# SPDX-License-Identifier: MIT
# Stand-ins for what OpenWrt gives an init script, sourced before it: `uci`
# (OpenWrt's own program when $UCI_BIN names it, reading $UCI_CONFIG_DIR;
# else a reader of the UCI file syntax for named sections, as the script
# uses them), `logger`, and procd's instance and jail calls, which write
# what they were given to $PROCD_LOG.

uci() {
	if [ -n "${UCI_BIN:-}" ]; then
		"$UCI_BIN" -c "$UCI_CONFIG_DIR" "$@"
		return
	fi
	[ "$1" = -q ] && shift
	[ "$1" = get ] || return 1
	local path=$2 config section option
	config=${path%%.*}
	section=${path#*.}
	option=${section#*.}
	section=${section%%.*}
	[ -f "$UCI_CONFIG_DIR/$config" ] || return 1
	awk -v want_s="$section" -v want_o="$option" '
		function unquote(v) {
			if (v ~ /^'\''.*'\''$/ || v ~ /^".*"$/) return substr(v, 2, length(v) - 2)
			return v
		}
		$1 == "config" { s = unquote($3); next }
		$1 == "option" && s == want_s && $2 == want_o {
			v = $0
			sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]+/, "", v)
			sub(/[ \t]+$/, "", v)
			val = unquote(v); found = 1
		}
		END { if (!found) exit 1; print val }
	' "$UCI_CONFIG_DIR/$config"
}

logger() { echo "logger $*" >>"$PROCD_LOG"; }
procd_open_instance() { echo "open_instance $*" >>"$PROCD_LOG"; }
procd_set_param() { echo "set_param $*" >>"$PROCD_LOG"; }
procd_add_jail() { echo "add_jail $*" >>"$PROCD_LOG"; }
procd_add_jail_mount() { echo "add_jail_mount $*" >>"$PROCD_LOG"; }
procd_add_jail_mount_rw() { echo "add_jail_mount_rw $*" >>"$PROCD_LOG"; }
procd_close_instance() { echo "close_instance $*" >>"$PROCD_LOG"; }
procd_add_reload_trigger() { echo "reload_trigger $*" >>"$PROCD_LOG"; }
procd_send_signal() { echo "send_signal $*" >>"$PROCD_LOG"; }
