#!/usr/bin/env bash
# CTest's check of the Debian package: builds it with cpack from the build
# under test (which CPack brings up to date first, a no-op after a build) into
# a scratch folder, unpacks it into a fresh root with dpkg-deb -x, and checks
# what an administrator relies on: the programs in their places and runnable,
# the helper's unit and its configuration file (a conffile), the key folder,
# the dependencies, the documentation, maintainer scripts that tell systemd
# but enable and start nothing, an install, removal and purge by dpkg in a
# throw-away root, and lintian's verdict.
# Exit status 77 (skipped) where dpkg-deb, dpkg-shlibdeps or cpack is missing,
# 1 then under UPDATER_REQUIRE_ALL=1.
#
#   check-deb.sh BUILD_DIR VERSION WITH_UPDATER(0|1)
set -uo pipefail
build=$1
version=$2
with_updater=$3

# shellcheck source=tests/support/missing-facility.sh
source "$(dirname "$0")/../support/missing-facility.sh"
command -v dpkg-deb > /dev/null || skip_for_want_of "dpkg-deb is not installed"
cpack=$(command -v cpack) || skip_for_want_of "cpack is not installed"
# Without it CPack leaves out the libraries' packages from Depends.
command -v dpkg-shlibdeps > /dev/null || skip_for_want_of "dpkg-shlibdeps (dpkg-dev) is not installed"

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
# The programs run at run time (tar and gzip are essential: never named), and
# the X libraries JUCE opens (dlopen).
runtime=(mount squashfuse fuse3 xz-utils)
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
if grep -q 'libzstd\.so' <<< "$needed"; then
  check "Depends names libzstd (the patches of delta packages)" depends_on_library libzstd
fi
if grep -q 'libfreetype\.so' <<< "$needed"; then
  check "Depends names libfreetype (the window's fonts)" depends_on_library libfreetype
fi

# --- programs ----------------------------------------------------------------
programs=(usr/bin/publish usr/bin/updater-uninstall usr/libexec/updater/UpdaterHelper usr/libexec/updater/hdiutil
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
check "ExecStart reads the vendors' drop-ins" grep -q ' --config-dir /etc/updater/helper.conf.d ' <<< "$exec_start"
for variable in ALLOW_UIDS MOUNT_BASE TRUSTED_KEYS; do
  check "ExecStart uses \$$variable" grep -Eq "\\$\\{?$variable\\}?( |$)" <<< "$exec_start"
done
check "ExecStart listens in the build's socket folder (/run)" grep -q ' --socket-dir /run ' <<< "$exec_start"
check "the unit's sandbox is a read-only system" grep -qx 'ProtectSystem=strict' "$unit"
check "the unit's sandbox leaves the state and socket folders writable" \
  grep -Eqx 'ReadWritePaths=(.* )?/var/lib/updater( .*)? /run' "$unit"
check "the unit can be enabled (WantedBy=multi-user.target)" grep -qx 'WantedBy=multi-user.target' "$unit"

# --- the configuration file and the key folder --------------------------------
defaults="$root/etc/default/updater-helper"
check "/etc/default/updater-helper is in the package" test -f "$defaults"
check "/etc/default/updater-helper is mode 0644, owned by root" grep -Eq \
  '^-rw-r--r-- root/root .* \./etc/default/updater-helper$' <<< "$listing"
check "/etc/default/updater-helper is a conffile" grep -qx /etc/default/updater-helper "$scratch/control/conffiles"
# Every variable of ExecStart is explained in the file, and its examples are
# what the helper takes.
mapfile -t variables < <(grep -Eo '\$\{?[A-Z_]+' <<< "$exec_start" | sed 's/[{$]//g' | sort -u)
for variable in "${variables[@]}"; do
  check "/etc/default/updater-helper shows $variable" grep -Eq "^#? ?$variable=" "$defaults"
done
check "the template shows --allow-uid" grep -Eq '^#ALLOW_UIDS="--allow-uid [0-9]+"$' "$defaults"
check "the mount base is each user's runtime folder" grep -Eq '^MOUNT_BASE="/run/user/%U/updater/Volumes"$' "$defaults"
check "the template shows a trusted key in /etc/updater/keys" grep -Eq \
  '^#TRUSTED_KEYS="--trusted-key [A-Za-z0-9_.-]+=/etc/updater/keys/[A-Za-z0-9_.-]+\.pub"$' "$defaults"
check "/etc/updater/keys is a folder" test -d "$root/etc/updater/keys"
check "/etc/updater/keys is mode 0755, owned by root" grep -Eq \
  '^drwxr-xr-x root/root .* \./etc/updater/keys/$' <<< "$listing"
check "the state folder /var/lib/updater is mode 0755, owned by root" grep -Eq \
  '^drwxr-xr-x root/root .* \./var/lib/updater/$' <<< "$listing"
check "/etc/updater/helper.conf.d is mode 0755, owned by root" grep -Eq \
  '^drwxr-xr-x root/root .* \./etc/updater/helper\.conf\.d/$' <<< "$listing"

# --- documentation -------------------------------------------------------------
doc="$root/usr/share/doc/updater"
check "the copyright file is machine-readable (DEP-5)" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check "the copyright file names the licence" grep -q '^License: GPL-3+' "$doc/copyright"
check "changelog.gz is gzip" gzip -t "$doc/changelog.gz"
check "the changelog's last entry is this version" \
  grep -q "^updater ($version) " <<< "$(zcat "$doc/changelog.gz" | head -n 1)"
pages=(usr/share/man/man1/publish.1.gz usr/share/man/man1/updater-uninstall.1.gz
  usr/share/man/man8/UpdaterHelper.8.gz)
[ "$with_updater" = 1 ] && pages+=(usr/share/man/man1/updater.1.gz)
for page in "${pages[@]}"; do
  check "$page is a manual page of this version" grep -q "^\.TH .*\"updater $version\"" <<< "$(zcat "$root/$page")"
done

# --- maintainer scripts: systemd is told, nothing is enabled or started ---------
for script in postinst prerm postrm; do
  check "$script is there and is valid sh" sh -n "$scratch/control/$script"
done
check "postinst neither enables nor starts the helper" \
  test -z "$(grep -E 'deb-systemd-helper (enable|unmask)|deb-systemd-invoke (start|restart)|systemctl (enable|start)' "$scratch/control/postinst")"
check "postinst reloads systemd" grep -q 'systemctl --system daemon-reload' "$scratch/control/postinst"
check "postinst restarts a running helper on upgrade" grep -q "deb-systemd-invoke try-restart 'updater-helper.service'" "$scratch/control/postinst"
check "prerm stops the helper on removal" grep -q "deb-systemd-invoke stop 'updater-helper.service'" "$scratch/control/prerm"
check "postrm forgets the unit on purge" grep -q "deb-systemd-helper purge 'updater-helper.service'" "$scratch/control/postrm"
check "no unit is linked into a .wants folder" test -z "$(grep -E '\./etc/systemd/' <<< "$listing")"

# --- installed, removed and purged by dpkg in a throw-away root -----------------
# The scripts run outside a chroot with DPKG_ROOT set, as dpkg runs them for a
# root of its own: they must act on that root only.
droot="$scratch/dpkg-root"
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates"
: > "$droot/var/lib/dpkg/status"
in_root() { dpkg --root="$droot" --force-not-root --force-depends --force-script-chrootless --log=/dev/null "$@" > "$scratch/dpkg.log" 2>&1; }
check "dpkg --root installs it" in_root -i "$deb"
check "dpkg --root has it installed" grep -q '^Status: install ok installed' <<< "$(dpkg --root="$droot" -s updater 2>&1)"
check "the helper is in the root" test -x "$droot/usr/libexec/updater/UpdaterHelper"
check "nothing enabled the helper in the root" test ! -e "$droot/etc/systemd/system/multi-user.target.wants/updater-helper.service"
check "dpkg --root removes it" in_root -r updater
check "removed: the programs are gone" test ! -e "$droot/usr/libexec/updater/UpdaterHelper"
check "removed: the configuration stays" test -f "$droot/etc/default/updater-helper"
check "dpkg --root purges it" in_root -P updater
check "purged: no file of it is left" test -z "$(find "$droot" -type f ! -path "$droot/var/lib/dpkg/*")"

# --- lintian, Debian's package checker: no errors and no warnings ---------------
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "$deb" > "$scratch/lintian.txt" 2>&1
  grep -E '^[EW]: ' "$scratch/lintian.txt"
  check "lintian finds no error or warning" test -z "$(grep -E '^[EW]: ' "$scratch/lintian.txt")"
else
  echo "FAILED: lintian is not installed (package lintian)"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "FAILED: $failures check(s) of ${deb##*/}"
  exit 1
fi
echo "PASSED: ${deb##*/} holds the programs, the unit (not enabled), its conffile, the key folder and its documentation, installs and goes cleanly, and lintian is content"
