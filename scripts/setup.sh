#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Safe to run again: it installs only what is
# missing, and refreshes the package lists only when something is.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev libasio-dev
  libgtest-dev
  gnutls-bin ngtcp2-client ngtcp2-server python3
  python3-pip
  iproute2 nftables vde2
  clang libclang-rt-14-dev
  dpkg-dev file lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
