#!/usr/bin/env bash
# Installs, from Debian's packages, exactly what the build, the tests and the
# demo need. Packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  juce-modules-source
  libpoco-dev libssl-dev
  libboost-filesystem-dev libboost-system-dev libboost-dev
  librapidxml-dev
  libgtest-dev
  xvfb xauth openbox xdotool x11-apps x11-utils imagemagick
  nginx squashfs-tools squashfuse fuse3 tar gzip
  openssl ca-certificates curl
  clang libclang-rt-14-dev clang-format
  libsodium-dev minisign tinyproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is already installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
