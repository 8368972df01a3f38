#!/usr/bin/env bash
# Installs, from Debian's packages, exactly what the build, the tests and the
# demo need. Packages already present are skipped, so a second run is quick.
# Quiet: one line per step; apt's own output goes to build/install-deps.log,
# whose tail is printed when a step fails. Recommended packages are left out,
# nothing already installed is upgraded, and the services that come with the
# packages (nginx, tinyproxy) are neither started nor enabled: the tests and
# the demo start their own on free ports.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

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
  clang libclang-rt-14-dev clang-format shellcheck
  libsodium-dev libzstd-dev minisign tinyproxy
  dpkg-dev file lintian systemd
)
services=(nginx tinyproxy)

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

mkdir -p "$repo/build"
log="$repo/build/install-deps.log"
: > "$log"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Runs one step with its output in the log; on failure shows the log's tail.
step() {
  local what=$1
  shift
  echo "install-deps: $what"
  if ! "$@" >> "$log" 2>&1; then
    echo "install-deps: failed: $what; the last lines of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

echo "install-deps: will install ${missing[*]}"
echo "install-deps: apt's output goes to $log"

# Services whose package is about to be installed must not start: a policy
# that refuses every start while apt runs (unless the machine has one).
new_services=()
for s in "${services[@]}"; do
  for m in "${missing[@]}"; do
    [ "$m" = "$s" ] && new_services+=("$s")
  done
done
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ${#new_services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by install-deps.sh while it installs packages.\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" > /dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  made_policy=1
fi
remove_policy() {
  if [ "$made_policy" = 1 ]; then
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
}
trap remove_policy EXIT

step "updating the package lists" "${sudo_cmd[@]}" apt-get update
step "installing ${#missing[@]} packages and what they depend on" \
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"

for s in "${new_services[@]}"; do
  # Not enabled at boot, and not running now, whatever the init system.
  if command -v deb-systemd-helper > /dev/null; then
    "${sudo_cmd[@]}" deb-systemd-helper disable "$s.service" >> "$log" 2>&1 || true
  fi
  if [ -x "/etc/init.d/$s" ] && command -v update-rc.d > /dev/null; then
    "${sudo_cmd[@]}" update-rc.d "$s" disable >> "$log" 2>&1 || true
  fi
  if [ -x "/etc/init.d/$s" ]; then
    "${sudo_cmd[@]}" env -u DEBIAN_FRONTEND "/etc/init.d/$s" stop >> "$log" 2>&1 || true
  fi
  echo "install-deps: the $s service is installed but neither enabled nor running"
done
echo "install-deps: done"
