#!/bin/sh
# SPDX-License-Identifier: MIT
# musl_imports.sh NM GLIBC MUSL MUSL_GCC SOURCE FILE...: what the given ELF
# files import from the C library exists in musl (OpenWrt's C library) as
# well. A C++ tool chain for musl is not at hand here, so this is how the
# daemon, libwcplat, the plug-ins and the tools are kept linkable against it:
#
# 1. Every undefined dynamic symbol of the files that glibc's libc.so.6
#    (GLIBC) defines must also be defined by musl's libc.so (MUSL); the
#    symbols missing there are printed, with the files that import them.
#    Excepted: __register_atfork, glibc's name for pthread_atfork (musl has
#    pthread_atfork itself); gnu_dev_makedev, gnu_dev_major and
#    gnu_dev_minor, the inline functions behind glibc's makedev(), major()
#    and minor(), called only where the compiler does not inline (-O0; musl
#    has macros); and the glibc-only symbols of the list below.
#    glibc's _FORTIFY_SOURCE wrappers (__*_chk) count as missing: musl has
#    none, and its tool chains fortify with inline headers that call the
#    plain functions; check a build made without _FORTIFY_SOURCE.
# 2. A glibc-only symbol is used only under `#ifdef __GLIBC__`, in one
#    source file of the tree (SOURCE is the tree's top) that has a path for
#    musl too. That file is compiled against musl's headers with musl's
#    compiler wrapper (MUSL_GCC): it must compile, and its object must not
#    import the symbol.
#
# Exit status 77 when GLIBC, MUSL or MUSL_GCC is not there (the test is
# skipped): Debian's musl-dev has the last two.
set -eu
nm=$1
glibc=$2
musl=$3
musl_gcc=$4
src=$5
shift 5

# SYMBOL:FILE, the glibc-only symbols and the one file using each.
glibc_only="mallopt:platform/runtime/heap.cc"

for f in "$glibc" "$musl" "$musl_gcc"; do
    if [ ! -f "$f" ]; then
        echo "$f not found (glibc's libc.so.6, or Debian's musl-dev): skipped"
        exit 77
    fi
done
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fails=0

# Defined dynamic symbols of a library, without their version.
defined() { "$nm" -D --defined-only "$1" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u; }
defined "$glibc" >"$t/glibc"
defined "$musl" >"$t/musl"
[ -s "$t/glibc" ] && [ -s "$t/musl" ] || { echo "no symbols read from $glibc or $musl"; exit 1; }

: >"$t/imports"
for f in "$@"; do
    [ -f "$f" ] || { echo "no file $f"; exit 1; }
    "$nm" -D --undefined-only "$f" | awk -v f="$f" '{ sub(/@.*/, "", $NF); print $NF, f }' >>"$t/imports"
done
sort -u "$t/imports" -o "$t/imports"
cut -d' ' -f1 "$t/imports" | sort -u | comm -12 - "$t/glibc" >"$t/from_glibc"
{
    printf '%s\n' __register_atfork gnu_dev_makedev gnu_dev_major gnu_dev_minor
    for entry in $glibc_only; do echo "${entry%%:*}"; done
} | sort -u >"$t/excepted"
comm -23 "$t/from_glibc" "$t/musl" | comm -23 - "$t/excepted" >"$t/missing"

if [ -s "$t/missing" ]; then
    echo "imported from glibc but missing in musl ($musl):"
    while IFS= read -r s; do
        printf '  %s (%s)\n' "$s" "$(awk -v s="$s" '$1 == s { print $2 }' "$t/imports" |
            xargs -n1 basename | tr '\n' ' ' | sed 's/ $//')"
    done <"$t/missing"
    if grep -q '^__.*_chk$' "$t/missing"; then
        echo "(__*_chk: glibc's _FORTIFY_SOURCE wrappers; check a build without _FORTIFY_SOURCE)"
    fi
    fails=$((fails + 1))
fi

for entry in $glibc_only; do
    sym=${entry%%:*}
    file=${entry#*:}
    case $file in *.cc) lang=c++ ;; *) lang=c ;; esac
    obj=$t/$(basename "$file").o
    if ! "$musl_gcc" -x "$lang" -O2 -Wall -Werror -I"$src/include" -c "$src/$file" -o "$obj" \
        >"$t/cc.log" 2>&1; then
        echo "$file does not build against musl's headers:"
        sed 's/^/  /' "$t/cc.log"
        fails=$((fails + 1))
    elif "$nm" --undefined-only "$obj" | awk '{ print $NF }' | grep -qx "$sym"; then
        echo "$file imports $sym, which musl lacks, when built against musl"
        fails=$((fails + 1))
    else
        echo "$sym: only with glibc; $file built against musl imports none"
    fi
done

[ "$fails" -eq 0 ] || exit 1
echo "$# files, $(wc -l <"$t/from_glibc") C library symbols imported: all in musl"
