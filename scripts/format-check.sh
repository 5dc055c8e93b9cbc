#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that every C++ source and header under platform/ is formatted as
# .clang-format says; lists the files that are not and fails.
#   scripts/format-check.sh         check (what CI runs)
#   scripts/format-check.sh --fix   format those files in place
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cf=${CLANG_FORMAT:-clang-format}
files=$(find platform -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086 # the paths have no blanks
    "$cf" -i $files
    exit 0
fi
bad=""
for f in $files; do
    "$cf" --dry-run -Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
    echo "format-check: not formatted as .clang-format says (scripts/format-check.sh --fix):" >&2
    for f in $bad; do
        echo "  $f" >&2
    done
    exit 1
fi
echo "format-check: $(echo "$files" | wc -l) files under platform/ formatted"
