#!/usr/bin/env bash
# Checks an installed tree the way a program built against it uses it: the tree's tool runs on the
# tree's library, and the consumer is built and run twice, with pkg-config and with CMake's
# find_package, each time loading the tree's library rather than a build tree's or the system's.
#   consume_tree.sh PREFIX VERSION CONSUMER_SOURCE_DIR C_COMPILER CMAKE WORK_DIR
set -euo pipefail
prefix=$1 version=$2 consumer=$3 cc=$4 cmake=$5 work=$6

fail() { echo "consume_tree: $*" >&2; exit 1; }

# The library directory is lib, or lib/<multiarch> in a tree configured for the prefix /usr.
mapfile -t pc_files < <(find "$prefix" -path '*/pkgconfig/norvane_quic.pc')
((${#pc_files[@]} == 1)) || fail "expected one norvane_quic.pc under $prefix, found ${#pc_files[@]}"
libdir=$(dirname "$(dirname "${pc_files[0]}")")
[[ -f $libdir/libnorvane_quic.so.$version && -L $libdir/libnorvane_quic.so.0 ]] || fail "no library in $libdir"
installed=$(readlink -f "$libdir/libnorvane_quic.so.0")
uses_installed() {
  local loaded
  loaded=$(ldd "$1" | awk '$1 == "libnorvane_quic.so.0" { print $3 }')
  [[ -n $loaded && $(readlink -f "$loaded") == "$installed" ]] || fail "$1 does not load $installed"
}

# The tool finds the library through its relative run path.
uses_installed "$prefix/bin/norvane-quic"
[[ $("$prefix/bin/norvane-quic" --version) == "norvane-quic $version" ]] || fail "the tree's tool does not run"

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion norvane_quic) == "$version" ]] || fail "pkg-config reports the wrong version"
[[ $(pkg-config --variable=libdir norvane_quic) -ef $libdir ]] || fail "pkg-config's libdir is not $libdir"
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
