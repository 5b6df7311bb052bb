#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config python3 git
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libcrypto++-dev libbz2-dev libtinyxml-dev
  qt6-base-dev libgl-dev xvfb xauth
  fonts-dejavu-core fonts-liberation2 libxcb1-dev
  libxml2-utils binutils coreutils procps iproute2 desktop-file-utils dbus-daemon strace openssl
  util-linux mount
  dante-server microsocks tinyproxy
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
