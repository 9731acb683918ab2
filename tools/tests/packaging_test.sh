#!/usr/bin/env bash
# Installs a build into a fresh prefix, checks the installed tree, and builds and runs a consumer
# against it twice: with pkg-config and with CMake's find_package (consume_tree.sh).
#   packaging_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 consumer=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "packaging_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

for file in include/norvane_quic.h include/norvane_quic.hpp lib/libnorvane_quic.so.0.1.0 lib/pkgconfig/norvane_quic.pc \
    lib/cmake/norvane_quic/norvane_quicConfig.cmake lib/cmake/norvane_quic/norvane_quicConfigVersion.cmake \
    bin/norvane-quic share/man/man1/norvane-quic.1.gz; do
  [[ -f $prefix/$file ]] || fail "missing $file"
done
[[ $(readlink "$prefix/lib/libnorvane_quic.so.0") == libnorvane_quic.so.0.1.0 ]] || fail "bad SONAME link"
[[ $(readlink "$prefix/lib/libnorvane_quic.so") == libnorvane_quic.so.0 ]] || fail "bad development link"
# The copyright file and changelog under share/doc/PACKAGE belong to the Debian packages only.
[[ ! -e $prefix/share/doc ]] || fail "share/doc is installed"
soname=$(objdump -p "$prefix/lib/libnorvane_quic.so.0.1.0" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == libnorvane_quic.so.0 ]] || fail "SONAME is '$soname'"

"$(dirname "$0")/consume_tree.sh" "$prefix" 0.1.0 "$consumer" "$cc" "$cmake" "$work"
echo "packaging_test: installed tree consumed with pkg-config and with find_package"
