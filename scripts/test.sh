#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
#   scripts/test.sh                     plain build
#   scripts/test.sh address,undefined   the suite under AddressSanitizer + UBSan
#   scripts/test.sh thread              the suite under ThreadSanitizer
# Tests named *Slow* (30-second idle-timeout checks) run only in the plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${1:-}
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" "$sanitize" | tail -n 1)
exclude=()
[[ -n $sanitize ]] && exclude=(-E 'Slow')
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${exclude[@]}"
