#!/usr/bin/env bash
# The main job: a whole update of the demo product against a local server.
#
# Installs what is missing, builds, makes a signing key pair for the run,
# publishes the demo release (norvale-demo 2.0.0) signed into a temporary
# folder, with a delta from 1.0.0 beside it (its size is shown beside the full
# image's), serves it with nginx on a free loopback port, starts the privileged
# helper with a target folder of the demo's own and the run's public key,
# installs norvale-demo 1.0.0 there, puts the public key in the updater's key
# folder for the run, and runs the updater in a real window (under Xvfb when
# there is no display). The updater downloads, verifies (checksum and
# signature) and installs 2.0.0, the helper verifies the package's signature
# again before it installs, and the updater relaunches the product, which
# writes its version into a result file. The key folder is left as it was.
#
# With --as-user NAME the updater runs as that user, as on a desktop, against
# the helper running as root: the user's own home and runtime folder (made in
# the demo's folder), the disk image mounted by the user with squashfuse, the
# helper serving that user only. The machine is prepared as a Debian desktop
# is (/dev/fuse mode 0666, user_allow_other in /etc/fuse.conf) and both are put
# back exactly as they were at the end, whatever happened.
#
# Usage: scripts/demo.sh [--headless] [--no-build] [--as-user NAME]
#   --headless      use a virtual display (Xvfb) even when $DISPLAY is set
#   --no-build      use the build as it is (no package installation, no build)
#   --as-user NAME  run the updater as the user NAME (not root), e.g. nobody
# The build goes to <repo>/build (or $UPDATER_BUILD_DIR), as for scripts/test.sh.
#
# Exit status: 0 when the relaunched product reported the new version and both
# the updater and the helper logged that the signature verified; 1 otherwise;
# 2 for a wrong command line; 77 when this machine cannot run the demo (not
# root, no loop mounts, or with --as-user no FUSE mounts by users).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
build=${UPDATER_BUILD_DIR:-$repo/build}
headless=0
do_build=1
as_user=
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --no-build) do_build=0 ;;
    --as-user)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "demo: --as-user needs a user name (see --help)" >&2
        exit 2
      fi
      as_user=$2
      shift ;;
    -h|--help) usage_from_header "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

readonly sku=DEMO
readonly new_version=2.0.0
readonly old_version=1.0.0
readonly image_name=DemoProduct-$new_version.dmg
readonly product_rel=opt/norvale-demo/bin/norvale-demo
# Where the updater, when it runs as root, looks for the helper and mounts images.
readonly socket_dir=/run
readonly helper_socket=$socket_dir/com.Norvale.UpdaterHelper.sock
mount_base=/run/updater/Volumes
readonly cannot_run=77
# The machine-wide FUSE settings that --as-user changes for the run; the lock
# makes the demo and the tests that change them take turns.
readonly fuse_device=/dev/fuse
readonly fuse_conf=/etc/fuse.conf
readonly fuse_lock=/run/lock/updater-fuse-settings.lock

step() { printf '\n==> %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

# --- What the demo needs from this machine -------------------------------
if [ "$(id -u)" -ne 0 ]; then
  cat >&2 <<'TEXT'
demo: this demo must run as root (sudo ./scripts/demo.sh). It starts the
updater's privileged helper, whose socket in /run must belong to root, and it
loop-mounts the demo's disk image, as the updater does on a real machine.
TEXT
  exit $cannot_run
fi

user_uid=0
if [ -n "$as_user" ]; then
  user_uid=$(id -u "$as_user" 2>/dev/null) || { echo "demo: there is no user $as_user" >&2; exit 2; }
  user_gid=$(id -g "$as_user")
  [ "$user_uid" -ne 0 ] || { echo "demo: --as-user needs a user other than root" >&2; exit 2; }
fi

if [ "$do_build" -eq 1 ]; then
  step "Installing what is missing"
  "$repo/scripts/install-deps.sh"
fi

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
chmod 0755 "$work"
pids=()
# As a user, the updater mounts under the runtime folder of that user's session.
if [ -n "$as_user" ]; then
  mount_base=$work/runtime/updater/Volumes
fi
readonly mount_base
# The FUSE settings as they were, once saved: put back by the clean-up.
fuse_saved=0
# What the demo put in the updater's key folder, to be taken out again.
key_installed=
key_saved=
key_dirs_made=()
# What the demo put in the installed state folder, likewise.
state_record=
state_saved=
state_dirs_made=()
mounts_before=$(mounts_under "$mount_base/")

# shellcheck disable=SC2317 # run by the EXIT trap that trap_exit sets
cleanup() {
  local status=$?
  set +e
  [ -n "${shot_group:-}" ] && kill -- "-$shot_group" 2>/dev/null
  # Newest first: the display, then the helper and nginx.
  stop_processes
  # A run that was cut off may leave its disk image mounted.
  unmount_new "$mount_base/" "$mounts_before"
  [ -n "${probe_mount:-}" ] && mountpoint -q "$probe_mount" && umount "$probe_mount"
  [ -n "${xhost_granted:-}" ] && xhost "-SI:localuser:$as_user" >/dev/null 2>&1
  if [ "$fuse_saved" -eq 1 ]; then
    chmod "$fuse_device_mode" "$fuse_device"
    if [ "$fuse_conf_existed" -eq 1 ]; then
      cat "$work/fuse.conf.saved" >"$fuse_conf"
      chown "$fuse_conf_owner" "$fuse_conf"
      chmod "$fuse_conf_mode" "$fuse_conf"
    else
      rm -f "$fuse_conf"
    fi
  fi
  # The updater's key folder as it was: the run's key out, a key that was
  # there before back in, and the folders the demo made removed.
  [ -n "$key_installed" ] && rm -f "$key_installed"
  [ -n "$key_saved" ] && mv "$key_saved" "$key_installed"
  for (( i=${#key_dirs_made[@]}-1; i>=0; i-- )); do
    rmdir "${key_dirs_made[i]}"
  done
  # The installed state as it was: the demo's record out, one that was there
  # before back in.
  [ -n "$state_record" ] && rm -f "$state_record"
  [ -n "$state_saved" ] && mv "$state_saved" "$state_record"
  for (( i=${#state_dirs_made[@]}-1; i>=0; i-- )); do
    rmdir "${state_dirs_made[i]}"
  done
  exit "$status"
}
trap_exit cleanup

# Makes FOLDER and whichever of its parents are missing, root's and mode 0755,
# and appends each one it made, outermost first, to the array named second,
# which the clean-up removes again.
make_missing_folders() {
  local -n made=$2
  local dir=$1
  local missing=()
  while [ ! -e "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir=$(dirname "$dir")
  done
  for dir in "${missing[@]}"; do
    install -d -m 0755 -o root -g root "$dir"
    made+=("$dir")
  done
}

# Mounting is the one thing a container may refuse: try it before anything else.
if [ -z "$as_user" ]; then
  step "Checking that a squashfs disk image can be loop-mounted"
  command -v mksquashfs >/dev/null || fail "mksquashfs is missing (package squashfs-tools)"
  probe_image "$work/probe"
  probe_mount=$work/probe/mnt
  if ! loop_mount_works "$work/probe"; then
    mount_error=$(cat "$work/probe/mount.log")
    cat >&2 <<TEXT
demo: this machine cannot loop-mount a squashfs image:
  $mount_error
The updater mounts its disk image (a squashfs file) with a loop mount. The demo
needs root with loop devices (/dev/loop-control, /dev/loopN) and squashfs in
the kernel; in a container, run it privileged or pass a loop device in.
TEXT
    exit $cannot_run
  fi
  probe_mount=
else
  step "Preparing FUSE as a desktop has it, for $as_user (put back at the end)"
  command -v mksquashfs >/dev/null || fail "mksquashfs is missing (package squashfs-tools)"
  for needed in squashfuse fusermount3 setpriv; do
    command -v "$needed" >/dev/null || { echo "demo: $needed is missing (packages squashfuse, fuse3, util-linux)" >&2; exit $cannot_run; }
  done
  [ -c "$fuse_device" ] || { echo "demo: there is no $fuse_device: this machine cannot mount FUSE file systems" >&2; exit $cannot_run; }
  exec {fuse_lock_fd}>>"$fuse_lock"
  if ! flock -n "$fuse_lock_fd"; then
    echo "(waiting for the tests that change the FUSE settings to finish)"
    flock "$fuse_lock_fd"
  fi
  fuse_device_mode=$(stat -c %a "$fuse_device")
  fuse_conf_existed=0
  if [ -e "$fuse_conf" ]; then
    fuse_conf_existed=1
    cp "$fuse_conf" "$work/fuse.conf.saved"
    fuse_conf_owner=$(stat -c %u:%g "$fuse_conf")
    fuse_conf_mode=$(stat -c %a "$fuse_conf")
  fi
  fuse_saved=1
  chmod 0666 "$fuse_device"
  # fusermount reads only lines that end with a newline.
  if [ -s "$fuse_conf" ] && [ -n "$(tail -c1 "$fuse_conf")" ]; then echo >>"$fuse_conf"; fi
  if ! sed 's/#.*//' "$fuse_conf" 2>/dev/null | grep -qx '[[:space:]]*user_allow_other[[:space:]]*'; then
    echo user_allow_other >>"$fuse_conf"
  fi
  echo "$fuse_device: mode 0666 (was $fuse_device_mode); $fuse_conf: user_allow_other"

  step "Checking that $as_user can mount a squashfs disk image with squashfuse"
  probe_image "$work/probe"
  chown "$user_uid:$user_gid" "$work/probe/mnt"
  probe_mount=$work/probe/mnt
  if ! mount_error=$(setpriv --reuid="$user_uid" --regid="$user_gid" --init-groups -- \
                     squashfuse -o ro,allow_root "$work/probe/probe.dmg" "$probe_mount" 2>&1); then
    cat >&2 <<TEXT
demo: $as_user cannot mount a squashfs image with squashfuse here:
  $mount_error
As a user, the updater mounts its disk image with squashfuse, which needs FUSE
in the kernel and $fuse_device; in a container, pass /dev/fuse in.
TEXT
    exit $cannot_run
  fi
  setpriv --reuid="$user_uid" --regid="$user_gid" --init-groups -- fusermount3 -u "$probe_mount"
  probe_mount=

  # The user's session: a home and a runtime folder of its own, closed to others.
  install -d -m 0700 -o "$user_uid" -g "$user_gid" "$work/home" "$work/runtime"
fi

if [ "$do_build" -eq 1 ]; then
  step "Building in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build" --target updater_demo
fi

updater=$build/bin/updater
publish=$build/bin/publish
helper=$build/libexec/updater/UpdaterHelper
installer=$build/libexec/updater/installer
package=$build/demo/image/DemoProduct.pkg
old_package=$build/demo/DemoProduct-$old_version.pkg
installed_old=$build/demo/installed-$old_version
for needed in "$updater" "$publish" "$helper" "$installer" "$package" "$old_package" "$installed_old/$product_rel"; do
  [ -e "$needed" ] || fail "$needed is missing: build the project first (without --no-build, or with -DUPDATER_BUILD_GUI=ON)"
done
command -v minisign >/dev/null || fail "minisign is missing (package minisign)"
# The folder where this build's updater looks for SKU.pub (a build setting).
key_dir=$(build_setting "$build" UPDATER_RELEASE_KEY_DIR /etc/updater/keys)
# The folder of the installed state, which the helper writes and this build's
# updater reads (a build setting too).
state_dir=$(build_setting "$build" UPDATER_STATE_DIR /var/lib/updater)

# --- The vendor's key pair ------------------------------------------------
keys=$work/keys
step "Making the signing key pair of this run in $keys"
mkdir -m 0755 "$keys"
minisign -G -W -p "$keys/$sku.pub" -s "$keys/$sku.key" >/dev/null
cat "$keys/$sku.pub"

# --- The old product ------------------------------------------------------
target=$work/target
step "Installing norvale-demo $old_version into $target"
mkdir -p "$target"
cp -a "$installed_old/." "$target/"
"$target/$product_rel"

# --- The resources server ------------------------------------------------
site=$work/site
nginx_dir=$work/nginx
mkdir -p "$site"
# What nginx serves, on PORT: the published tree.
# shellcheck disable=SC2317 # called by start_nginx
demo_site() {
  cat <<CONF
  access_log $nginx_dir/access.log;
  server {
    listen 127.0.0.1:$1;
    root $site;
    location / { }
    # Slow enough that the window's download progress can be watched.
    location /downloads/ { limit_rate 8k; }
  }
CONF
}

step "Publishing norvale-demo $new_version with a delta from $old_version and serving it with nginx"
start_nginx "$nginx_dir" demo_site || fail "nginx did not start; see $nginx_dir/error.log and $nginx_dir/stderr.log"
port=$nginx_port
# The delta image goes beside the full one, for the users of 1.0.0.
published=$("$publish" --sku "$sku" --version "$new_version" --name "Norvale Demo" \
  --package "$package" --secret-key "$keys/$sku.key" --public-key "$keys/$sku.pub" \
  --delta-from "$old_version=$old_package" \
  --url "http://127.0.0.1:$port/downloads/$image_name" --output "$site")
server=127.0.0.1:$port
echo "Serving $site at http://$server/"
grep '^delta from ' <<<"$published" || true
curl -fsS "http://$server/api/resources/soft/$sku/mac/latest"

# --- The installed state ----------------------------------------------------
# The helper records what it installs in the state folder, where the updater
# reads the installed version. The demo's record is taken out at the end, and
# one that was there for the SKU is put aside and back.
make_missing_folders "$state_dir" state_dirs_made
if [ -e "$state_dir/$sku.json" ] || [ -L "$state_dir/$sku.json" ]; then
  state_saved=$work/saved-$sku.json
  mv "$state_dir/$sku.json" "$state_saved"
fi
state_record=$state_dir/$sku.json
# The helper keeps the journal of its installs in a folder of the state folder
# (empty once an install is done), which it makes when it is missing.
[ -e "$state_dir/journal" ] || state_dirs_made+=("$state_dir/journal")

# --- The privileged helper -----------------------------------------------
step "Starting the privileged helper as root (installs into $target, serves uid $user_uid)"
if [ -S "$helper_socket" ]; then
  # curl only connects: exit status 7 means nobody listens there any more.
  curl -s -m 5 -o /dev/null --unix-socket "$helper_socket" http://helper/ && probe=0 || probe=$?
  if [ "$probe" -ne 7 ]; then
    fail "a helper already serves $helper_socket (the updater-helper service?). Stop it first, e.g. systemctl stop updater-helper"
  fi
fi
"$helper" --installer "$installer" --target-root "$target" --allow-uid "$user_uid" \
  --socket-dir "$socket_dir" --mount-base "$mount_base" --work-dir "$work/helper-work" \
  --key-dir "$work/helper-keys" --state-dir "$state_dir" --trusted-key "$sku=$keys/$sku.pub" </dev/null >"$work/helper.log" 2>&1 &
pids+=("$!")
wait_until "${pids[-1]}" 30 test -S "$helper_socket" || { cat "$work/helper.log" >&2; fail "the helper did not start"; }

# --- The updater's key ----------------------------------------------------
# The updater trusts SKU.pub in its key folder, which only root may change.
# The run's key goes there for the run; a key that was there is put aside and
# back afterwards, and the folders the demo had to make are removed again.
step "Giving the updater the run's key as $key_dir/$sku.pub"
make_missing_folders "$key_dir" key_dirs_made
if [ -e "$key_dir/$sku.pub" ] || [ -L "$key_dir/$sku.pub" ]; then
  key_saved=$work/saved-$sku.pub
  mv "$key_dir/$sku.pub" "$key_saved"
  echo "(the $sku.pub that was there is put back at the end)"
fi
key_installed=$key_dir/$sku.pub
install -m 0644 -o root -g root "$keys/$sku.pub" "$key_installed"

# --- The display ----------------------------------------------------------
# Another user reaches the desktop's display only when it lets them in; the
# virtual display (no -auth) lets in every local client.
if [ -n "$as_user" ] && [ "$headless" -eq 0 ] && [ -n "${DISPLAY:-}" ]; then
  if command -v xhost >/dev/null && xhost "+SI:localuser:$as_user" >/dev/null 2>&1; then
    xhost_granted=1
  else
    echo "(cannot let $as_user use the display $DISPLAY: using a virtual display)"
    headless=1
  fi
fi
if [ "$headless" -eq 1 ] || [ -z "${DISPLAY:-}" ]; then
  step "Starting a virtual display (Xvfb)"
  start_display "$work" || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  export DISPLAY=$display
  # A picture of the window, for whoever cannot see the virtual display.
  if command -v xdotool >/dev/null && command -v xwd >/dev/null && command -v convert >/dev/null; then
    # Taken a moment after the window shows, when the download is under way;
    # a process group of its own, so that the clean-up ends all of it.
    # shellcheck disable=SC2016 # the inner shell expands $1, the picture's path
    setsid bash -c 'timeout 120 xdotool search --sync --onlyvisible --name "^Auto Update\$" >/dev/null 2>&1 &&
      sleep 2 && xwd -root -silent 2>/dev/null | convert xwd:- "$1" 2>/dev/null' _ "$work/window.png" &
    shot_group=$!
  fi
fi

# --- The update -------------------------------------------------------------
result=$work/result.txt
log=$work/updater.log
if [ -n "$as_user" ]; then
  # The relaunched product runs as the user too, and writes where it may.
  result=$work/home/result.txt
fi
step "Running the updater on display $DISPLAY${as_user:+ as $as_user (uid $user_uid)}"
echo "$updater --product-sku $sku --server $server -- $target/$product_rel $result"
updater_command=("$updater" --product-sku "$sku" --server "$server" -- "$target/$product_rel" "$result")
if [ -n "$as_user" ]; then
  # As the user, with its groups, in a session's environment and nothing of root's.
  updater_command=(setpriv --reuid="$user_uid" --regid="$user_gid" --init-groups --
                   env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY="$DISPLAY"
                   USER="$as_user" LOGNAME="$as_user" PATH=/usr/bin:/bin "${updater_command[@]}")
fi
if [ "$headless" -eq 1 ]; then
  # Nobody can press a button in a virtual display: a stuck run must end.
  updater_command=(timeout -k 10 300 "${updater_command[@]}")
fi
set +e
# The downloads go to $HOME/Downloads: the demo's own, not the user's.
HOME=$work/home "${updater_command[@]}" </dev/null 2>&1 | tee "$log"
updater_status=${PIPESTATUS[0]}
set -e

step "Result"
echo "The updater (and then the relaunched product) ended with status $updater_status."
if [ -n "$as_user" ]; then
  echo "The updater ran as $as_user (uid $user_uid), the helper as root."
fi
# What each end did with the signature, from what it logged. The updater
# prints warnings and errors only: without a key it warns that the release is
# "not signature-checked"; with one it refuses (status 5) a release whose
# signature does not verify. So a release it installed while it had the key
# and gave neither line was verified. The helper logs its check itself.
reported=$(cat "$result" 2>/dev/null || true)
key_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$keys/$sku.pub")
updater_check=
if [ "$reported" = "$new_version" ] && cmp -s "$keys/$sku.pub" "$key_installed" &&
   ! grep -Eq "is not signature-checked|Refusing|Bad signature" "$log"; then
  updater_check="yes, with $key_installed (key $key_id): it found the key, so it installs only a release whose signature verifies with it"
fi
helper_check=$(grep -m1 -o "Signature of .* verified with the trusted key .*" "$work/helper.log" || true)
echo "Signature verified by the updater: ${updater_check:-NO (see $log)}"
echo "Signature verified by the helper:  ${helper_check:-NO (see $work/helper.log)}"
echo "Installed product: $target/$product_rel"
echo "Log of the run:    $log"
echo "Helper's log:      $work/helper.log"
[ -f "$work/window.png" ] && echo "The window:        $work/window.png"
if [ "$reported" = "$new_version" ] && [ -n "$updater_check" ] && [ -n "$helper_check" ]; then
  # The helper recorded the install: a second run finds nothing newer and
  # ends at once, without a window or a download.
  step "Running the updater again: $sku $new_version is on record as installed"
  set +e
  again=$(HOME=$work/home "${updater_command[@]}" </dev/null 2>&1)
  again_status=$?
  set -e
  echo "$again" | grep -v '^\[LOG\]\|^LOG \|^####' || true
  echo "The second run ended with status $again_status."
  if [ "$again_status" -eq 0 ] && grep -qx "$sku $new_version is up to date" <<<"$again"; then
    echo "Success: the relaunched product reported version $reported, signed and verified on both ends; a second run found it up to date."
    exit 0
  fi
  echo "Failure: version $reported was installed, but a second run did not find it up to date." >&2
  exit 1
fi
if [ "$reported" = "$new_version" ]; then
  echo "Failure: version $reported was installed, but the signature was not verified on both ends." >&2
else
  echo "Failure: the relaunched product did not report version $new_version (result: ${reported:-none})." >&2
fi
exit 1
