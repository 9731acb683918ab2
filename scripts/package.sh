#!/usr/bin/env bash
# Installs what is needed, builds the Debian packages into a folder, checks them (fields, Depends,
# lintian, a consumer built against them unpacked) and prints their paths.
#   scripts/package.sh [OUT_DIR]     OUT_DIR defaults to build-deb/packages
# The packages have a build of their own, build-deb/: configured for the prefix /usr (the library
# goes to the multiarch directory) with Debian's hardening flags, without tests or benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-deb
out=${1:-$dir/packages}
"$root/scripts/setup.sh"

cd "$root"  # dpkg-buildflags maps the build's paths relative to here
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS=$(flags LDFLAGS) \
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNQ_BUILD_TESTS=OFF -DNQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

rm -rf "$out"
mkdir -p "$out"
cpack --config "$dir/CPackConfig.cmake" -B "$out" >"$dir/cpack.log" 2>&1 || { cat "$dir/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
"$root/tools/tests/deb_check.sh" "$out" "$root/tools/tests/consumer" "$(command -v cc)" "$(command -v cmake)" >&2
find "$out" -maxdepth 1 -name '*.deb' | sort
