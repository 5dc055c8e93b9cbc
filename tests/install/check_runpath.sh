#!/bin/sh
# SPDX-License-Identifier: MIT
# check_runpath.sh DIR: every ELF executable and shared object under DIR has
# only search-path entries the loader cannot resolve against the working
# directory: an absolute folder, or one below $ORIGIN (the file's own
# folder). An entry such as "$/../lib" or an empty one is searched relative
# to wherever root started the daemon, so anyone who can write there could
# plant a library that runs as root.
#
# And each RUNPATH entry below $ORIGIN (the ones that are installed; CMake's
# own build-tree entries are absolute and go at install) holds at least one
# of the libraries the file needs (DT_NEEDED, the only ones RUNPATH serves):
# the loader tries every entry for each library, with the folder's hwcaps
# subfolders, before it goes on, so an entry that serves none costs failed
# file lookups at every start.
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
    dyn=$(readelf -d "$f" 2>/dev/null || true)
    paths=$(printf '%s\n' "$dyn" | sed -n 's/.*(R[UN]*PATH).*path: \[\(.*\)\]$/\1/p')
    [ -n "$paths" ] || continue
    runpath=$(printf '%s\n' "$dyn" | sed -n 's/.*(RUNPATH).*path: \[\(.*\)\]$/\1/p')
    needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*library: \[\(.*\)\]$/\1/p')
    origin=$(dirname "$f")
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
            continue
            ;;
        esac
        [ -n "$runpath" ] || continue
        case "$entry" in
        '$ORIGIN'*) folder=$origin${entry#'$ORIGIN'} ;;
        '${ORIGIN}'*) folder=$origin${entry#'${ORIGIN}'} ;;
        *) continue ;;
        esac
        serves=0
        for lib in $needed; do
            if [ -e "$folder/$lib" ]; then
                serves=1
                break
            fi
        done
        if [ "$serves" -eq 0 ]; then
            printf '%s: search path entry "%s" in [%s] holds none of %s\n' "$f" "$entry" "$paths" \
                "$(echo $needed)"
            bad=$((bad + 1))
        fi
    done
done <"$list"
echo "checked $checked ELF files under $dir, $bad bad search path entries"
[ "$checked" -gt 0 ] || { echo "no ELF file found under $dir"; exit 1; }
[ "$bad" -eq 0 ]
