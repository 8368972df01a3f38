#!/usr/bin/env bash
# The main job: a whole update of the demo product against a local server.
#
# Installs what is missing, builds, publishes the demo release (norvale-demo
# 2.0.0) into a temporary folder, serves it with nginx on a free loopback port,
# starts the privileged helper with a target folder of the demo's own, installs
# norvale-demo 1.0.0 there, and runs the updater in a real window (under Xvfb
# when there is no display). The updater downloads, verifies and installs 2.0.0
# and relaunches it; the relaunched product writes its version into a result
# file.
#
# Usage: scripts/demo.sh [--headless] [--no-build]
#   --headless   use a virtual display (Xvfb) even when $DISPLAY is set
#   --no-build   use the build as it is (no package installation, no build)
# The build goes to <repo>/build (or $UPDATER_BUILD_DIR), as for scripts/test.sh.
#
# Exit status: 0 when the relaunched product reported the new version; 1 when
# the update did not get there; 2 for a wrong command line; 77 when this
# machine cannot run the demo (not root, or no loop mounts).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BUILD_DIR:-$repo/build}
headless=0
do_build=1
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --no-build) do_build=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

readonly sku=DEMO
readonly new_version=2.0.0
readonly old_version=1.0.0
readonly image_name=DemoProduct-$new_version.dmg
readonly product_rel=opt/norvale-demo/bin/norvale-demo
# Where the updater, when it runs as root, looks for the helper and mounts images.
readonly socket_dir=/run
readonly helper_socket=$socket_dir/com.Norvale.UpdaterHelper.sock
readonly mount_base=/run/updater/Volumes
readonly cannot_run=77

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

if [ "$do_build" -eq 1 ]; then
  step "Installing what is missing"
  "$repo/scripts/install-deps.sh"
fi

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
chmod 0755 "$work"
pids=()
mounts_before=$(awk '{print $2}' /proc/mounts | grep "^$mount_base/" || true)

cleanup() {
  local status=$?
  set +e
  [ -n "${shot_group:-}" ] && kill -- "-$shot_group" 2>/dev/null
  # Newest first: the display, then the helper and nginx.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill "${pids[i]}" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # A run that was cut off may leave its disk image mounted.
  local mount
  for mount in $(awk '{print $2}' /proc/mounts | grep "^$mount_base/" || true); do
    if ! grep -qxF "$mount" <<<"$mounts_before"; then
      umount "$mount" && rmdir "$mount"
    fi
  done
  [ -n "${probe_mount:-}" ] && mountpoint -q "$probe_mount" && umount "$probe_mount"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Mounting is the one thing a container may refuse: try it before anything else.
step "Checking that a squashfs disk image can be loop-mounted"
command -v mksquashfs >/dev/null || fail "mksquashfs is missing (package squashfs-tools)"
mkdir -p "$work/probe/content" "$work/probe/mnt"
echo probe >"$work/probe/content/probe"
mksquashfs "$work/probe/content" "$work/probe/probe.dmg" -noappend -quiet -no-progress >/dev/null
probe_mount=$work/probe/mnt
if ! mount_error=$(mount -t squashfs -o loop,ro "$work/probe/probe.dmg" "$probe_mount" 2>&1); then
  cat >&2 <<TEXT
demo: this machine cannot loop-mount a squashfs image:
  $mount_error
The updater mounts its disk image (a squashfs file) with a loop mount. The demo
needs root with loop devices (/dev/loop-control, /dev/loopN) and squashfs in
the kernel; in a container, run it privileged or pass a loop device in.
TEXT
  exit $cannot_run
fi
umount "$probe_mount"
probe_mount=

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
image=$build/demo/$image_name
installed_old=$build/demo/installed-$old_version
for needed in "$updater" "$publish" "$helper" "$installer" "$image" "$installed_old/$product_rel"; do
  [ -e "$needed" ] || fail "$needed is missing: build the project first (without --no-build, or with -DUPDATER_BUILD_GUI=ON)"
done

# --- The old product ------------------------------------------------------
target=$work/target
step "Installing norvale-demo $old_version into $target"
mkdir -p "$target"
cp -a "$installed_old/." "$target/"
"$target/$product_rel"

# --- The resources server ------------------------------------------------
site=$work/site
nginx_dir=$work/nginx
mkdir -p "$site" "$nginx_dir/temp"
port_is_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_nginx() {
  local port=$1
  cat >"$nginx_dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 64; }
http {
  access_log $nginx_dir/access.log;
  default_type application/octet-stream;
  client_body_temp_path $nginx_dir/temp/body;
  proxy_temp_path $nginx_dir/temp/proxy;
  fastcgi_temp_path $nginx_dir/temp/fastcgi;
  uwsgi_temp_path $nginx_dir/temp/uwsgi;
  scgi_temp_path $nginx_dir/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $site;
    location / { }
    # Slow enough that the window's download progress can be watched.
    location /downloads/ { limit_rate 8k; }
  }
}
CONF
  /usr/sbin/nginx -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" \
    </dev/null >>"$nginx_dir/stderr.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || { wait "$nginx_pid" 2>/dev/null; return 1; }
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/api/resources/soft/$sku/mac/latest" 2>/dev/null; then
      pids+=("$nginx_pid")
      return 0
    fi
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null
  return 1
}

step "Publishing norvale-demo $new_version and serving it with nginx"
port=
for _ in $(seq 10); do
  candidate=$(( 20000 + RANDOM % 40000 ))
  port_is_taken "$candidate" && continue
  "$publish" --sku "$sku" --version "$new_version" --name "Norvale Demo" \
    --installer "$image" --url "http://127.0.0.1:$candidate/downloads/$image_name" \
    --output "$site" >/dev/null
  if start_nginx "$candidate"; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "nginx did not start; see $nginx_dir/error.log and $nginx_dir/stderr.log"
server=127.0.0.1:$port
echo "Serving $site at http://$server/"
curl -fsS "http://$server/api/resources/soft/$sku/mac/latest"

# --- The privileged helper -----------------------------------------------
step "Starting the privileged helper (installs into $target)"
if [ -S "$helper_socket" ]; then
  # curl only connects: exit status 7 means nobody listens there any more.
  curl -s -m 5 -o /dev/null --unix-socket "$helper_socket" http://helper/ && probe=0 || probe=$?
  if [ "$probe" -ne 7 ]; then
    fail "a helper already serves $helper_socket (the updater-helper service?). Stop it first, e.g. systemctl stop updater-helper"
  fi
fi
"$helper" --installer "$installer" --target-root "$target" --allow-uid 0 \
  --socket-dir "$socket_dir" --mount-base "$mount_base" --work-dir "$work/helper-work" \
  </dev/null >"$work/helper.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  [ -S "$helper_socket" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -S "$helper_socket" ] || { cat "$work/helper.log" >&2; fail "the helper did not start"; }

# --- The display ----------------------------------------------------------
if [ "$headless" -eq 1 ] || [ -z "${DISPLAY:-}" ]; then
  step "Starting a virtual display (Xvfb)"
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
  export DISPLAY=":$(head -n1 "$work/display")"
  if command -v openbox >/dev/null; then
    openbox >"$work/openbox.log" 2>&1 &
    pids+=("$!")
  fi
  # A picture of the window, for whoever cannot see the virtual display.
  if command -v xdotool >/dev/null && command -v xwd >/dev/null && command -v convert >/dev/null; then
    # Taken a moment after the window shows, when the download is under way;
    # a process group of its own, so that the clean-up ends all of it.
    setsid bash -c 'timeout 120 xdotool search --sync --onlyvisible --name "^Auto Update\$" >/dev/null 2>&1 &&
      sleep 2 && xwd -root -silent 2>/dev/null | convert xwd:- "$1" 2>/dev/null' _ "$work/window.png" &
    shot_group=$!
  fi
fi

# --- The update -------------------------------------------------------------
result=$work/result.txt
log=$work/updater.log
step "Running the updater on display $DISPLAY"
echo "$updater --product-sku $sku --server $server -- $target/$product_rel $result"
updater_command=("$updater" --product-sku "$sku" --server "$server" -- "$target/$product_rel" "$result")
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
echo "Installed product: $target/$product_rel"
echo "Log of the run:    $log"
echo "Helper's log:      $work/helper.log"
[ -f "$work/window.png" ] && echo "The window:        $work/window.png"
reported=$(cat "$result" 2>/dev/null || true)
if [ "$reported" = "$new_version" ]; then
  echo "Success: the relaunched product reported version $reported."
  exit 0
fi
echo "Failure: the relaunched product did not report version $new_version (result: ${reported:-none})." >&2
exit 1
