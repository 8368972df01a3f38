# shellcheck shell=bash
# What the demo (scripts/demo.sh), the run of the README's guide
# (tests/docs/run-guide.sh) and the whole-update benchmark
# (bench/full-update.sh) share: the nginx, display and waits they start with,
# and the processes and mounts they end with. Sourced, not run.
#
# The scripts run under `set -euo pipefail`; every function here reports by its
# status instead of relying on `set -e`, so that it can be called in an `if` or
# before `||`. A function that starts a process appends its pid to the caller's
# array `pids`, which stop_processes ends.

# usage_from_header SCRIPT: prints SCRIPT's first comment (its usage) without
# the '#'s, for --help.
usage_from_header() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"
}

# trap_exit FUNCTION: runs FUNCTION when the script ends, also when it is
# interrupted: INT and TERM end it with 130 and 143, as the shell's own would.
trap_exit() {
  # shellcheck disable=SC2064 # the name goes in now; the function runs at the exit
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# build_setting BUILD NAME DEFAULT: the value of the CMake cache entry NAME in
# the build folder BUILD, or DEFAULT when it is not set there.
build_setting() {
  local value
  value=$(sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt") || return 1
  echo "${value:-$3}"
}

# wait_until PID SECONDS COMMAND...: runs COMMAND every tenth of a second until
# it succeeds (status 0); status 1 once the process PID has ended or SECONDS
# have passed without that.
wait_until() {
  local pid=$1 tenths=$(($2 * 10)) _
  shift 2
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  "$@"
}

# port_is_taken PORT: whether something listens on PORT of 127.0.0.1.
port_is_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_ports COUNT: prints a port P of 20000-59999 such that nothing listens on
# P to P+COUNT-1 of 127.0.0.1, picked at random (20 tries; status 1 when all
# were taken). Free now, not reserved: the server that binds it may still lose
# it to another, and then tries again with another pick.
free_ports() {
  local count=$1 first port _
  for _ in $(seq 20); do
    first=$((20000 + RANDOM % 40000))
    for ((port = first; port < first + count; port++)); do
      port_is_taken "$port" && continue 2
    done
    echo "$first"
    return 0
  done
  return 1
}

# nginx_answers PORT...: whether an HTTP server answers, with any status, on
# each PORT of 127.0.0.1.
nginx_answers() {
  local port
  for port in "$@"; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 000 ] || return 1
  done
}

# start_nginx DIR HTTP_FUNCTION [COUNT]: nginx as this user, in the
# foreground, one process, on COUNT (1 by default) consecutive free loopback
# ports, with every file it writes in DIR (nginx.conf, error.log, stderr.log,
# temp/). HTTP_FUNCTION, called with the ports, prints what goes into the http
# block besides: the access log and the server blocks. Sets nginx_port to the
# first port once nginx answers on all of them; up to 10 picks of ports, status
# 1 when none worked (DIR/error.log and DIR/stderr.log say why).
start_nginx() {
  local dir=$1 http=$2 count=${3:-1} first port pid _
  local ports=()
  mkdir -p "$dir/temp" || return 1
  for _ in $(seq 10); do
    first=$(free_ports "$count") || continue
    ports=()
    for ((port = first; port < first + count; port++)); do ports+=("$port"); done
    {
      cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
CONF
      "$http" "${ports[@]}"
      echo "}"
    } >"$dir/nginx.conf" || return 1
    /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >>"$dir/stderr.log" 2>&1 &
    pid=$!
    # nginx that could not bind a port ends at once; one that answers and is
    # still there is the one that holds them.
    if wait_until "$pid" 20 nginx_answers "${ports[@]}" && kill -0 "$pid" 2>/dev/null; then
      pids+=("$pid")
      # shellcheck disable=SC2034 # the caller's result
      nginx_port=$first
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}

# start_display DIR: a virtual display, Xvfb (with the window manager openbox
# when it is installed), its files in DIR (display, xvfb.log, openbox.log).
# Sets display (":N") once Xvfb has said its number, within 30 s; status 1
# when it did not (DIR/xvfb.log says why).
start_display() {
  local dir=$1 pid
  rm -f "$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_until "$pid" 30 test -s "$dir/display" || return 1
  display=":$(head -n1 "$dir/display")"
  if command -v openbox >/dev/null; then
    DISPLAY=$display openbox >"$dir/openbox.log" 2>&1 &
    pids+=("$!")
  fi
}

# probe_image DIR: makes DIR/probe.dmg, a tiny squashfs image, and DIR/mnt to
# mount it on.
probe_image() {
  mkdir -p "$1/content" "$1/mnt" &&
    echo probe >"$1/content/probe" &&
    mksquashfs "$1/content" "$1/probe.dmg" -noappend -quiet -no-progress >/dev/null
}

# loop_mount_works DIR: whether a squashfs image can be loop-mounted here (it
# needs root, loop devices and squashfs in the kernel): mounts the image that
# probe_image made in DIR on DIR/mnt and unmounts it. mount's message is in
# DIR/mount.log.
loop_mount_works() {
  mount -t squashfs -o loop,ro "$1/probe.dmg" "$1/mnt" >"$1/mount.log" 2>&1 || return 1
  umount "$1/mnt"
}

# stop_processes: ends the processes of the array pids, newest first: TERM,
# then up to 5 s each to end, then KILL; and reaps them.
stop_processes() {
  local i pid _
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

# mounts_under PREFIX: the mount points whose path begins with PREFIX, one a
# line.
mounts_under() {
  awk -v prefix="$1" 'index($2, prefix) == 1 { print $2 }' /proc/mounts
}

# unmount_new PREFIX BEFORE: unmounts, and removes the folder of, each mount
# point under PREFIX that is not a line of BEFORE (what mounts_under PREFIX
# printed at the start): what a run that was cut off left mounted.
unmount_new() {
  local mounts mount
  mounts=$(mounts_under "$1")
  while IFS= read -r mount; do
    [ -n "$mount" ] || continue
    grep -qxF "$mount" <<<"$2" && continue
    if umount "$mount"; then
      rmdir "$mount" || true
    fi
  done <<<"$mounts"
}
