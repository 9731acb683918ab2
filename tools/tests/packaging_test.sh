#!/usr/bin/env bash
# Installs a build into a fresh prefix, checks the installed tree, and builds and runs a consumer
# against it twice: with pkg-config and with CMake's find_package.
#   packaging_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 consumer=$2 cc=$3 cmake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "packaging_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

for file in include/norvane_quic.h lib/libnorvane_quic.so.0.1.0 lib/pkgconfig/norvane_quic.pc \
    lib/cmake/norvane_quic/norvane_quicConfig.cmake lib/cmake/norvane_quic/norvane_quicConfigVersion.cmake; do
  [[ -f $prefix/$file ]] || fail "missing $file"
done
[[ $(readlink "$prefix/lib/libnorvane_quic.so.0") == libnorvane_quic.so.0.1.0 ]] || fail "bad SONAME link"
[[ $(readlink "$prefix/lib/libnorvane_quic.so") == libnorvane_quic.so.0 ]] || fail "bad development link"
soname=$(objdump -p "$prefix/lib/libnorvane_quic.so.0.1.0" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == libnorvane_quic.so.0 ]] || fail "SONAME is '$soname'"

# Programs built against the tree must load the installed copy, not the build tree's.
installed=$(readlink -f "$prefix/lib/libnorvane_quic.so.0")
uses_installed() {
  local loaded
  loaded=$(ldd "$1" | awk '$1 == "libnorvane_quic.so.0" { print $3 }')
  [[ -n $loaded && $(readlink -f "$loaded") == "$installed" ]] || fail "$1 does not load the installed library"
}

# The installed tool finds the installed library through its relative run path.
uses_installed "$prefix/bin/norvane-quic"
[[ $("$prefix/bin/norvane-quic" --version) == "norvane-quic 0.1.0" ]] || fail "the installed tool does not run"

# pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ $(pkg-config --modversion norvane_quic) == 0.1.0 ]] || fail "pkg-config reports the wrong version"
libdir=$(pkg-config --variable=libdir norvane_quic)
# shellcheck disable=SC2046 # the flags are meant to be split
"$cc" -std=c11 -Wall -Werror -o "$work/consumer-pc" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs norvane_quic) -Wl,-rpath,"$libdir"
uses_installed "$work/consumer-pc"
"$work/consumer-pc"

# CMake package
"$cmake" -S "$consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >"$work/configure.log" || { cat "$work/configure.log" >&2; fail "configure failed"; }
"$cmake" --build "$work/consumer-build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "build failed"; }
uses_installed "$work/consumer-build/consumer"
"$work/consumer-build/consumer"
echo "packaging_test: installed tree consumed with pkg-config and with find_package"
