#!/usr/bin/env bash
# Makes the Debian packages of a build tree with CPack into a temporary directory and checks them
# there (deb_check.sh); nothing is installed on the machine.
#   deb_test.sh BUILD_DIR CPACK CONSUMER_SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 cpack=$2 consumer=$3 cc=$4 cmake=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "deb_test: cpack failed" >&2; exit 1; }
"$(dirname "$0")/deb_check.sh" "$work" "$consumer" "$cc" "$cmake"
