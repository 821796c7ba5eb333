#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# Safe to run again: packages already present are skipped by apt itself.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev ca-certificates openssl
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libarchive-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libx11-dev libgl1-mesa-dri libglx-mesa0 libegl1
  fonts-dejavu-core
  xvfb xauth x11-utils xdotool imagemagick
  clang libclang-rt-14-dev clang-format clang-19 libclang-rt-19-dev p7zip-full
  python3 python3-pil curl zip unzip nginx-light libfaketime
  strace nftables iproute2 zstd bc
  # bench/streaming_install_peer.sh unpacks tar.gz and ZIP from a pipe.
  libarchive-tools
  golang-1.19-src libpython3.11-testsuite
  # The macOS link check: llvm-objdump reads the Mach-O executables,
  # dpkg-source unpacks the dependencies' Debian source packages.
  llvm dpkg-dev
)
# The macOS compile check installs its compiler with npm. A machine whose
# Node.js comes from elsewhere already has npm, and Debian's npm package
# conflicts with such a Node.js.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
