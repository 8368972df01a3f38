#!/usr/bin/env bash
# CTest's check of the Debian package: builds it with cpack from the build
# under test (which CPack brings up to date first, a no-op after a build) into
# a scratch folder, unpacks it into a fresh root with dpkg-deb -x, and checks
# what an administrator relies on: the programs in their places and runnable,
# the helper's unit and its configuration file (a conffile), the key folder,
# the dependencies, and nothing that enables or starts the service.
# Exit status 77 (skipped) where dpkg-deb, dpkg-shlibdeps or cpack is missing.
#
#   check-deb.sh BUILD_DIR VERSION WITH_UPDATER(0|1)
set -uo pipefail
build=$1
version=$2
with_updater=$3

command -v dpkg-deb > /dev/null || { echo "SKIPPED: dpkg-deb is not installed"; exit 77; }
cpack=$(command -v cpack) || { echo "SKIPPED: cpack is not installed"; exit 77; }
# Without it CPack leaves out the libraries' packages from Depends.
command -v dpkg-shlibdeps > /dev/null || { echo "SKIPPED: dpkg-shlibdeps (dpkg-dev) is not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# check NAME COMMAND...: one named check; a failure is counted, not fatal.
check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
  fi
}

if ! (cd "$build" && "$cpack" -G DEB -B "$scratch/out") > "$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAILED: cpack -G DEB"
  exit 1
fi

arch=$(dpkg --print-architecture)
deb="$scratch/out/updater_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls "$scratch/out"
  echo "FAILED: no package named ${deb##*/}"
  exit 1
fi
echo "ok: cpack made ${deb##*/}"

root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root" || { echo "FAILED: dpkg-deb -x"; exit 1; }
dpkg-deb -e "$deb" "$scratch/control" || { echo "FAILED: dpkg-deb -e"; exit 1; }
listing=$(dpkg-deb -c "$deb")
field() { dpkg-deb -f "$deb" "$1"; }

# --- control fields ----------------------------------------------------------
check "Package is updater" test "$(field Package)" = updater
check "Version is the project's ($version)" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"

depends=$(field Depends)
echo "Depends: $depends"
# The package names of the field, one a line, without version constraints.
depends_names=$(tr ',|' '\n' <<< "$depends" | sed 's/(.*//; s/^ *//; s/ *$//')
depends_on() { grep -qx "$1" <<< "$depends_names"; }
# A library package, whose name ends in its version (libpocofoundation80).
depends_on_library() { grep -Eqx "$1[0-9][0-9a-z.+-]*" <<< "$depends_names"; }
# The programs run at run time, and the X libraries JUCE opens (dlopen).
runtime=(mount squashfuse fuse3 tar gzip xz-utils)
[ "$with_updater" = 1 ] && runtime+=(libx11-6 libxext6 libxrandr2 libxinerama1 libxcursor1)
for package in "${runtime[@]}"; do
  check "Depends names $package" depends_on "$package"
done
# The shared libraries the programs link, as dpkg-shlibdeps finds them.
check "Depends names a POCO Foundation library" depends_on_library libpocofoundation
check "Depends names a POCO Net library" depends_on_library libpoconet
check "Depends names a Boost filesystem library" depends_on_library libboost-filesystem
needed=$(find "$root" -type f -perm -u+x -exec readelf -d {} + 2> /dev/null | grep NEEDED)
if grep -q 'libsodium\.so' <<< "$needed"; then
  check "Depends names libsodium" depends_on_library libsodium
fi
if grep -q 'libfreetype\.so' <<< "$needed"; then
  check "Depends names libfreetype (the window's fonts)" depends_on_library libfreetype
fi

# --- programs ----------------------------------------------------------------
programs=(usr/bin/publish usr/libexec/updater/UpdaterHelper usr/libexec/updater/hdiutil
  usr/libexec/updater/umount usr/libexec/updater/open usr/libexec/updater/installer)
[ "$with_updater" = 1 ] && programs+=(usr/bin/updater)
for program in "${programs[@]}"; do
  check "$program is an executable file" test -f "$root/$program" -a -x "$root/$program"
  check "$program is mode 0755, owned by root" grep -Eq "^-rwxr-xr-x root/root .* \./$program\$" <<< "$listing"
done
# The updater's command line has no --version; every other program answers it.
for program in "${programs[@]}"; do
  [ "$program" = usr/bin/updater ] && continue
  name=${program##*/}
  check "$program --version says $version" test "$("$root/$program" --version)" = "$name (Updater) $version"
done

# --- the helper's unit ---------------------------------------------------------
unit="$root/lib/systemd/system/updater-helper.service"
check "the unit is /lib/systemd/system/updater-helper.service" test -f "$unit"
check "the unit is mode 0644, owned by root" grep -Eq \
  '^-rw-r--r-- root/root .* \./lib/systemd/system/updater-helper\.service$' <<< "$listing"
check "the unit reads /etc/default/updater-helper" grep -qx 'EnvironmentFile=/etc/default/updater-helper' "$unit"
# ExecStart with its continuation lines joined.
exec_start=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed 's/\\$//' | tr -s ' \n' ' ')
echo "ExecStart: $exec_start"
check "ExecStart runs the packaged helper" grep -q '^ExecStart=/usr/libexec/updater/UpdaterHelper ' <<< "$exec_start"
check "ExecStart gives the packaged installer" grep -q ' --installer /usr/libexec/updater/installer ' <<< "$exec_start"
check "ExecStart keeps the work folder on disk, under the state folder" \
  grep -q ' --work-dir /var/lib/updater/work ' <<< "$exec_start"
for variable in ALLOW_UIDS MOUNT_BASE TRUSTED_KEYS; do
  check "ExecStart uses \$$variable" grep -Eq "\\$\\{?$variable\\}?( |$)" <<< "$exec_start"
done
check "the unit can be enabled (WantedBy=multi-user.target)" grep -qx 'WantedBy=multi-user.target' "$unit"

# --- the configuration file and the key folder --------------------------------
defaults="$root/etc/default/updater-helper"
check "/etc/default/updater-helper is in the package" test -f "$defaults"
check "/etc/default/updater-helper is mode 0644, owned by root" grep -Eq \
  '^-rw-r--r-- root/root .* \./etc/default/updater-helper$' <<< "$listing"
check "/etc/default/updater-helper is a conffile" grep -qx /etc/default/updater-helper "$scratch/control/conffiles"
# Every variable of ExecStart is explained in the file, and its examples are
# what the helper takes.
for variable in $(grep -Eo '\$\{?[A-Z_]+' <<< "$exec_start" | sed 's/[{$]//g' | sort -u); do
  check "/etc/default/updater-helper shows $variable" grep -Eq "^#? ?$variable=" "$defaults"
done
check "the template shows --allow-uid" grep -Eq '^#ALLOW_UIDS="--allow-uid [0-9]+"$' "$defaults"
check "the template shows the mount base" grep -Eq '^#MOUNT_BASE="/run/user/[0-9]+/updater/Volumes"$' "$defaults"
check "the template shows a trusted key in /etc/updater/keys" grep -Eq \
  '^#TRUSTED_KEYS="--trusted-key [A-Za-z0-9_.-]+=/etc/updater/keys/[A-Za-z0-9_.-]+\.pub"$' "$defaults"
check "/etc/updater/keys is a folder" test -d "$root/etc/updater/keys"
check "/etc/updater/keys is mode 0755, owned by root" grep -Eq \
  '^drwxr-xr-x root/root .* \./etc/updater/keys/$' <<< "$listing"

# --- nothing enables or starts the service -------------------------------------
check "no unit is linked into a .wants folder" test -z "$(grep -E '\./etc/systemd/' <<< "$listing")"
for script in preinst postinst prerm postrm; do
  if [ -e "$scratch/control/$script" ]; then
    check "$script neither enables nor starts a service" \
      test -z "$(grep -E 'systemctl|deb-systemd|invoke-rc\.d|update-rc\.d' "$scratch/control/$script")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures check(s) of ${deb##*/}"
  exit 1
fi
echo "PASSED: ${deb##*/} holds the programs, the unit (not enabled), its conffile and the key folder"
