#!/usr/bin/env bash
# Configures and builds into build/ (or build-<sanitizer>/ when a sanitizer list is given).
#   scripts/build.sh                      release build with debug info
#   scripts/build.sh address,undefined    AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/build.sh thread               ThreadSanitizer
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${1:-}
dir="$root/build"
[[ -n $sanitize ]] && dir="$root/build-${sanitize//,/-}"
jobs=$(nproc)
# The benchmark program is built with the plain build only; the sanitizer builds are for tests.
bench=ON
[[ -n $sanitize ]] && bench=OFF
cmake -S "$root" -B "$dir" -G Ninja -DNQ_SANITIZE="$sanitize" -DNQ_BUILD_BENCH="$bench" >/dev/null
cmake --build "$dir" -j "$jobs"
echo "$dir"
