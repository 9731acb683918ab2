#!/usr/bin/env bash
# Checks the three Debian packages in a directory without installing anything: their fields and
# contents, that Depends names the package of every library the binaries load, lintian, and then,
# unpacked into a temporary root, the tool, the manual page and a consumer built with pkg-config
# and with CMake against that root (consume_tree.sh).
#   deb_check.sh DEB_DIR CONSUMER_SOURCE_DIR C_COMPILER CMAKE
set -euo pipefail
debs=$1 consumer=$2 cc=$3 cmake=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "deb_check: $*" >&2; exit 1; }
for program in dpkg-deb dpkg-parsechangelog lintian man; do
  command -v $program >/dev/null || fail "$program is missing; scripts/setup.sh installs it"
done

arch=$(dpkg --print-architecture)
lib=libnorvane-quic0 dev=libnorvane-quic-dev tool=norvane-quic
declare -A deb
declare -A section=([$lib]=libs [$dev]=libdevel [$tool]=net)
# What each package may hold besides its copyright file and changelog; a build configured for the
# prefix /usr has the multiarch library directory.
libdir='usr/lib(/[a-z0-9_]+-linux-[a-z0-9_]+)?'
declare -A holds=(
  [$lib]="$libdir/libnorvane_quic\.so\.0|$libdir/libnorvane_quic\.so\.[0-9]+\.[0-9]+\.[0-9]+"
  [$dev]="usr/include/norvane_quic\.h(pp)?|$libdir/libnorvane_quic\.so|$libdir/pkgconfig/norvane_quic\.pc|$libdir/cmake/norvane_quic/norvane_quic[A-Za-z-]*\.cmake"
  [$tool]="usr/bin/norvane-quic|usr/share/man/man1/norvane-quic\.1\.gz"
)
declare -A needs=(
  [$lib]="libnorvane_quic.so.0 libnorvane_quic.so.[0-9]*.[0-9]*.[0-9]*"
  [$dev]="usr/include/norvane_quic.h usr/include/norvane_quic.hpp libnorvane_quic.so norvane_quic.pc norvane_quicConfig.cmake norvane_quicTargets.cmake"
  [$tool]="usr/bin/norvane-quic usr/share/man/man1/norvane-quic.1.gz"
)

for package in $lib $dev $tool; do
  mapfile -t found < <(find "$debs" -maxdepth 1 -name "${package}_*_${arch}.deb")
  ((${#found[@]} == 1)) || fail "expected one ${package}_*_${arch}.deb in $debs, found ${#found[@]}"
  deb[$package]=${found[0]}
done
(($(find "$debs" -maxdepth 1 -name '*.deb' | wc -l) == 3)) || fail "$debs holds other packages too"
field() { dpkg-deb --field "${deb[$1]}" "$2"; }
control_file() { dpkg-deb --ctrl-tarfile "${deb[$1]}" | tar -xOf - "./$2"; }

version=$(field $lib Version)
root=$work/root
for package in $lib $dev $tool; do
  # Fields
  [[ $(field $package Package) == "$package" ]] || fail "${deb[$package]} is not $package"
  [[ $(field $package Version) == "$version" ]] || fail "$package has version $(field $package Version), not $version"
  [[ $(field $package Architecture) == "$arch" ]] || fail "$package is not for $arch"
  [[ $(field $package Section) == "${section[$package]}" ]] || fail "$package is not in section ${section[$package]}"
  [[ $(field $package Priority) == optional ]] || fail "$package has priority $(field $package Priority)"
  [[ $(field $package Source) == norvane-quic ]] || fail "$package does not name its source"
  [[ $(field $package Maintainer) =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "$package has no maintainer address"
  description=$(field $package Description)
  [[ $(wc -l <<<"$description") -ge 3 ]] || fail "$package has no extended description"

  # Contents: every file where it belongs, none in two packages (dpkg would refuse the second).
  dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -tvf - | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' \
    >"$work/$package.files"
  grep -qxF "usr/share/doc/$package/copyright" "$work/$package.files" || fail "$package has no copyright file"
  grep -qxF "usr/share/doc/$package/changelog.gz" "$work/$package.files" || fail "$package has no changelog"
  stray=$(grep -vxE "usr/share/doc/$package/(copyright|changelog\.gz)|${holds[$package]}" "$work/$package.files" || true)
  [[ -z $stray ]] || fail "$package holds files of another kind: $stray"
  for file in ${needs[$package]}; do
    grep -qE "(^|/)${file//./\\.}\$" "$work/$package.files" || fail "$package lacks $file"
  done
  dpkg-deb -x "${deb[$package]}" "$root"
done
duplicates=$(sort "$work"/*.files | uniq -d)
[[ -z $duplicates ]] || fail "files in two packages: $duplicates"

# The changelog's latest entry is this version.
zcat "$root/usr/share/doc/$lib/changelog.gz" >"$work/changelog"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == "$version" ]] || fail "the changelog is not at $version"

# Depends: the package of every library a binary loads, and the exact library for the headers.
depends_on() {  # PACKAGE DEPENDENCY [CONSTRAINT]: an entry of Depends names DEPENDENCY, with CONSTRAINT if given
  local entries
  entries=$(field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//')
  if [[ -n ${3:-} ]]; then
    grep -qxF "$2 ($3)" <<<"$entries"
  else
    awk '{ print $1 }' <<<"$entries" | grep -qxF "$2"
  fi || fail "$1 does not depend on $2${3:+ ($3)}: $(field "$1" Depends)"
}
owner_of() {  # the installed package that provides a library file, looked up in dpkg's database
  local real candidate
  real=$(readlink -f "$1")
  for candidate in "$real" "${real#/usr}" "/usr$real"; do
    dpkg-query -S "$candidate" 2>/dev/null | awk -F': ' 'NR == 1 { sub(/:.*/, "", $1); print $1 }' && return
  done
  fail "no installed package provides $1"
}
check_needed() {  # PACKAGE BINARY: every library the binary loads comes from a package it depends on
  local needed path
  for needed in $(objdump -p "$2" | awk '$1 == "NEEDED" { print $2 }'); do
    if [[ $needed == libnorvane_quic.so.0 ]]; then
      depends_on "$1" $lib ">= $version"
      continue
    fi
    # ldd shows "NAME => PATH (ADDRESS)", or "PATH (ADDRESS)" for the dynamic loader.
    path=$(ldd "$2" | awk -v lib="$needed" '$1 == lib && $2 == "=>" { print $3; exit }
      { n = split($1, part, "/"); if (n > 1 && part[n] == lib) { print $1; exit } }')
    [[ -n $path ]] || fail "$2 needs $needed, which is not found"
    depends_on "$1" "$(owner_of "$path")"
  done
}
library=$(find "$root/usr/lib" -name "libnorvane_quic.so.$version")
check_needed $lib "$library"
check_needed $tool "$root/usr/bin/norvane-quic"
depends_on $dev $lib "= $version"
# Packages built against the library get their Depends from its shlibs file; ldconfig runs
# through dpkg's trigger.
[[ $(control_file $lib shlibs) == "libnorvane_quic 0 $lib (>= $version)" ]] || fail "wrong shlibs: $(control_file $lib shlibs)"
control_file $lib triggers | grep -qx "activate-noawait ldconfig" || fail "$lib does not trigger ldconfig"

# lintian: no error, and no warning beyond these two:
#   maintscript-calls-ldconfig: CPack writes postinst/postrm scripts that run ldconfig; the
#     trigger above makes them redundant, not wrong.
#   pkg-config-unavailable-for-cross-compilation: the .pc file of a build not configured for the
#     prefix /usr is in /usr/lib/pkgconfig rather than the multiarch directory.
status=0
lintian --no-tag-display-limit "${deb[@]}" >"$work/lintian.log" 2>&1 || status=$?
((status <= 1)) || fail "lintian did not run: $(cat "$work/lintian.log")"
grep -E '^[EW]: ' "$work/lintian.log" || true
! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
unexpected=$(grep '^W: ' "$work/lintian.log" |
  grep -vE ': (maintscript-calls-ldconfig|pkg-config-unavailable-for-cross-compilation) ' || true)
[[ -z $unexpected ]] || fail "lintian reports warnings not listed here"

# Unpacked: the manual page renders, and programs build and run against the root.
MANWIDTH=80 man -l "$root/usr/share/man/man1/norvane-quic.1.gz" 2>&1 | grep -q '^NORVANE-QUIC(1)' ||
  fail "the packaged manual page does not render"
"$here/consume_tree.sh" "$root/usr" "$version" "$consumer" "$cc" "$cmake" "$work"
echo "deb_check: $lib, $dev and $tool $version checked, lintian clean of errors, consumed from an unpacked root"
