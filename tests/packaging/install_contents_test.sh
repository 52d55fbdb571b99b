#!/usr/bin/env bash
# `cmake --install` of the build tree into a scratch DESTDIR installs exactly
# what the package must ship (packaging/check-contents.sh).
#
#   install_contents_test.sh BUILD_DIR PREFIX LOGDIR
set -euo pipefail

build_dir=${1:?usage: install_contents_test.sh BUILD_DIR PREFIX LOGDIR}
prefix=${2:?}
logdir=${3:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

DESTDIR="$tmp" cmake --install "$build_dir" >/dev/null
bash "$(dirname "$0")/../../packaging/check-contents.sh" "$tmp" "$prefix" "$logdir"
