#!/bin/sh
# SPDX-License-Identifier: MIT
# Run by debs.sh inside its own mount and network namespaces: builds the
# throw-away root and runs the checks (debs-check.sh) chrooted into it.
set -eu
mount --make-rprivate /
w=$(mktemp -d)
mount -t tmpfs tmpfs "$w"
mkdir "$w/upper" "$w/work" "$w/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/work" "$w/root"
mount -t proc proc "$w/root/proc"
mount --rbind /dev "$w/root/dev"
mount -t tmpfs tmpfs "$w/root/tmp"
mount -t tmpfs tmpfs "$w/root/run"
mkdir "$w/root/tmp/debs"
cp "$@" "$(dirname "$0")/debs-check.sh" "$w/root/tmp/debs/"
chroot "$w/root" sh /tmp/debs/debs-check.sh
