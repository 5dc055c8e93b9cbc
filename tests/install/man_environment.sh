#!/bin/sh
# SPDX-License-Identifier: MIT
# man_environment.sh SOURCE: every environment variable that the daemon or
# its platform library reads (a getenv of a name, or a "WCR_..." name handed
# to a reader) has its entry in wlcoord(8) (".B NAME" under ENVIRONMENT).
set -eu
src=$1
names=$(cd "$src" && {
    grep -rhoE 'getenv\("[A-Z][A-Z0-9_]*"' src platform
    grep -rhoE '"WCR_[A-Z0-9_]+"' src platform
} | grep -oE '[A-Z][A-Z0-9_]+' | grep -vx getenv | sort -u)
[ -n "$names" ] || { echo "no variable found in the sources"; exit 1; }
section=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$src/man/wlcoord.8")
missing=""
for n in $names; do
    printf '%s\n' "$section" | grep -qx "\.B $n" || missing="$missing $n"
done
if [ -n "$missing" ]; then
    echo "read by the daemon but not in wlcoord(8) ENVIRONMENT:$missing"
    exit 1
fi
echo "wlcoord(8) lists all $(echo "$names" | wc -l) variables:" $names
