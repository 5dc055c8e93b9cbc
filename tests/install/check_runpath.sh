#!/bin/sh
# SPDX-License-Identifier: MIT
# check_runpath.sh DIR: every ELF executable and shared object under DIR has
# only search-path entries the loader cannot resolve against the working
# directory: an absolute folder, or one below $ORIGIN (the file's own
# folder). An entry such as "$/../lib" or an empty one is searched relative
# to wherever root started the daemon, so anyone who can write there could
# plant a library that runs as root.
set -eu
dir=$1
checked=0
bad=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$dir" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) >"$list"
while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$f" 2>/dev/null |
        sed -n 's/.*(R[UN]*PATH).*path: \[\(.*\)\]$/\1/p')
    [ -n "$paths" ] || continue
    # Entries are split on ':' with no shell expansion of their text.
    rest="$paths:"
    while [ -n "$rest" ]; do
        entry=${rest%%:*}
        rest=${rest#*:}
        case "$entry" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        *)
            printf '%s: relative search path entry "%s" in [%s]\n' "$f" "$entry" "$paths"
            bad=$((bad + 1))
            ;;
        esac
    done
done <"$list"
echo "checked $checked ELF files under $dir, $bad bad search path entries"
[ "$checked" -gt 0 ] || { echo "no ELF file found under $dir"; exit 1; }
[ "$bad" -eq 0 ]
