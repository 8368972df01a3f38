#!/usr/bin/env bash
# The whole update, timed: the real updater (as root, in a window on Xvfb)
# against nginx on loopback and the real root helper, from its start to the
# relaunched product, side by side in one run with the same steps done by hand
# with stock tools (the floor): curl -o, md5sum, minisign -V of the image,
# mount -o loop, minisign -V of the package, tar -x, umount.
#
# For each size (64 and 512 MiB by default) it makes a product of files of
# random bytes (8 MiB each, so 512 MiB is 64 files) and a bin/product script,
# version 1.0.0, and its release 2.0.0, which changes one 8 MiB file in place
# (a few hundred bytes) and adds one small file. Both are published signed
# with `publish --package`. The updater first installs 1.0.0 (a run that is
# not counted, which also leaves the helper's record of 1.0.0); then each round
# puts 1.0.0 and its record back, runs the updater to 2.0.0, puts them back
# again and does the stock steps. The relaunched product writes the time it
# started; the updater's time ends there.
#
# The delta case (512 MiB only, when `publish` has --delta-from): the same
# 2.0.0 published a second time, with a delta from 1.0.0, on a second port of
# nginx; the updater, finding 1.0.0 on record, takes the delta. Printed: bytes
# on the wire (nginx's $bytes_sent of the run's requests) and the time to the
# relaunched product, for the full image and the delta, the delta's as a
# fraction of the full's.
#
# Every figure is the median of the rounds. Run as root, holding the build
# lock so that nothing builds meanwhile:
#
#   flock /tmp/updater-build.lock bench/full-update.sh [--rounds N] [--sizes "64 512"] [--no-delta] [--keep]
#
#   --rounds N     rounds per size (default 3)
#   --sizes LIST   product sizes in MiB, multiples of 8 (default "64 512")
#   --no-delta     leave out the delta case
#   --keep         keep the work folder (logs of every run) instead of removing it
# The build is <repo>/build (or $UPDATER_BUILD_DIR), with the targets of the
# demo (cmake --build build --target updater_demo). UPDATER_LOG_LEVEL, when
# set, is handed to the updater; every run's log is in the work folder's logs/.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
build=${UPDATER_BUILD_DIR:-$repo/build}
rounds=3
sizes="64 512"
with_delta=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a number}; shift ;;
    --sizes) sizes=${2:?--sizes needs a list}; shift ;;
    --no-delta) with_delta=0 ;;
    --keep) keep=1 ;;
    -h|--help) usage_from_header "$0"; exit 0 ;;
    *) echo "full-update: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "full-update: --rounds needs a number from 1" >&2; exit 2; }
for size in $sizes; do
  if ! [[ "$size" =~ ^[1-9][0-9]*$ ]] || [ $((size % 8)) -ne 0 ]; then
    echo "full-update: sizes are multiples of 8 MiB (got $size)" >&2
    exit 2
  fi
done

fail() { echo "full-update: $*" >&2; exit 1; }
note() { printf '%s\n' "$*" >&2; }
[ "$(id -u)" -eq 0 ] || { echo "full-update: run as root (the helper, loop mounts)" >&2; exit 77; }

updater=$build/bin/updater
publish=$build/bin/publish
helper=$build/libexec/updater/UpdaterHelper
installer=$build/libexec/updater/installer
for needed in "$updater" "$publish" "$helper" "$installer"; do
  [ -x "$needed" ] || fail "$needed is missing: cmake --build $build --target updater_demo"
done
for tool in curl md5sum minisign mount umount tar mksquashfs Xvfb /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
if [ "$with_delta" -eq 1 ] && ! "$publish" --help 2>&1 | grep -q -- --delta-from; then
  note "(this build's publish has no --delta-from: the delta case is left out)"
  with_delta=0
fi
key_dir=$(build_setting "$build" UPDATER_RELEASE_KEY_DIR /etc/updater/keys)
state_dir=$(build_setting "$build" UPDATER_STATE_DIR /var/lib/updater)
mount_base=/run/updater/Volumes
# Where the updater mounts the releases' images (updatemanager-BENCH64-2.0.0, ...).
bench_mounts=$mount_base/updatemanager-BENCH
mounts_before=$(mounts_under "$bench_mounts")

work=$(mktemp -d /tmp/updater-bench.XXXXXX)
chmod 0755 "$work"
# The helper's socket folder: root's, in /run, of this run alone.
socket_dir=$(mktemp -d /run/updater-bench.XXXXXX)
chmod 0755 "$socket_dir"
pids=()
saved=()    # "installed|saved-copy" pairs put back at the end
installed=() # files this run put in the key and state folders
hand_mount=$work/hand-mnt

# shellcheck disable=SC2317 # run by the EXIT trap that trap_exit sets
cleanup() {
  local status=$?
  set +e
  stop_processes
  # A run that was cut off may leave an image mounted.
  unmount_new "$bench_mounts" "$mounts_before"
  mountpoint -q "$hand_mount" 2>/dev/null && umount "$hand_mount"
  local file pair
  for file in "${installed[@]}"; do rm -f "$file"; done
  for pair in "${saved[@]}"; do mv "${pair#*|}" "${pair%%|*}"; done
  rm -rf "$socket_dir"
  if [ "$keep" -eq 1 ]; then
    echo "The work folder (logs of every run): $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap_exit cleanup

# Puts FILE in place for the run: one that was there is put aside and back.
take_over() {
  local file=$1
  mkdir -p "$(dirname "$file")"
  if [ -e "$file" ] || [ -L "$file" ]; then
    mv "$file" "$work/saved.$(basename "$file")"
    saved+=("$file|$work/saved.$(basename "$file")")
  fi
  installed+=("$file")
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- Keys, display, server, helper ------------------------------------------
mkdir -p "$work/keys" "$work/home" "$work/logs" "$hand_mount" "$work/site-full" "$work/site-delta"
minisign -G -W -p "$work/keys/bench.pub" -s "$work/keys/bench.key" >/dev/null
skus=()
for size in $sizes; do skus+=("BENCH$size"); done

start_display "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=$display

# What nginx serves, on two ports: the full releases on the first, the same
# releases with deltas on the second; the log gives each request's bytes.
# shellcheck disable=SC2317 # called by start_nginx
bench_sites() {
  cat <<CONF
  log_format wire '\$bytes_sent \$request_uri';
  access_log $work/nginx/access.log wire;
  sendfile on;
  server { listen 127.0.0.1:$1; root $work/site-full; location / { } }
  server { listen 127.0.0.1:$2; root $work/site-delta; location / { } }
CONF
}
start_nginx "$work/nginx" bench_sites 2 ||
  fail "nginx did not start: $(cat "$work/nginx/error.log" "$work/nginx/stderr.log")"
port_full=$nginx_port
port_delta=$((nginx_port + 1))

trusted=()
for sku in "${skus[@]}"; do
  take_over "$key_dir/$sku.pub"
  install -m 0644 -o root -g root "$work/keys/bench.pub" "$key_dir/$sku.pub"
  take_over "$state_dir/$sku.json"
  trusted+=(--trusted-key "$sku=$work/keys/bench.pub")
done
target=$work/target
mkdir -p "$target" "$mount_base"
"$helper" --installer "$installer" --target-root "$target" --allow-uid 0 --socket-dir "$socket_dir" \
  --mount-base "$mount_base" --work-dir "$work/helper-work" --key-dir "$work/helper-keys" \
  --state-dir "$state_dir" "${trusted[@]}" </dev/null >"$work/helper.log" 2>&1 &
pids+=("$!")
wait_until "${pids[-1]}" 30 test -S "$socket_dir/com.Norvale.UpdaterHelper.sock" || fail "the helper did not start: $(cat "$work/helper.log")"

# --- The releases -------------------------------------------------------------
# make_release SIZE: trees, packages and published sites of BENCH<SIZE>.
make_release() {
  local size=$1 sku=BENCH$1 files=$(( $1 / 8 )) n
  local rel=$work/rel/$sku
  local root1=$rel/v1/opt/$sku root2=$rel/v2/opt/$sku
  mkdir -p "$root1/bin" "$root1/data"
  for n in $(seq -w 1 "$files"); do
    head -c $((8 << 20)) /dev/urandom >"$root1/data/part-$n.bin"
  done
  cp -a "$rel/v1" "$rel/v2"
  for v in 1 2; do
    # shellcheck disable=SC2016 # the product's script expands these when it runs
    printf '#!/bin/sh\n# Says that it runs: its version and when it started.\nout=${1#\\"}; out=${out%%\\"}\necho "%s.0.0 $(date +%%s.%%N)" >"$out"\n' \
      "$v" >"$rel/v$v/opt/$sku/bin/product"
    chmod 0755 "$rel/v$v/opt/$sku/bin/product"
  done
  # 2.0.0: a few hundred bytes of one file change in place, one small file is new.
  head -c 300 /dev/urandom | dd of="$root2/data/part-$(printf '%0*d' ${#files} 1).bin" bs=1 seek=$((3 << 20)) \
    conv=notrunc status=none
  echo "new in 2.0.0" >"$root2/data/notes.txt"
  for v in 1 2; do
    tar --create --file "$rel/$sku-$v.pkg" --directory "$rel/v$v" --owner=0 --group=0 --numeric-owner \
      --sort=name opt
    mkdir -p "$rel/pkg$v"
    mv "$rel/$sku-$v.pkg" "$rel/pkg$v/$sku.pkg"
  done
  local common=(--sku "$sku" --name "Bench $size MiB" --secret-key "$work/keys/bench.key"
                --public-key "$work/keys/bench.pub")
  "$publish" "${common[@]}" --version 1.0.0 --package "$rel/pkg1/$sku.pkg" \
    --url "http://127.0.0.1:$port_full/downloads/$sku-1.0.0.dmg" --output "$work/site-full" >/dev/null 2>&1
  cp -a "$work/site-full/api" "$rel/site-1.0.0-api"
}
publish_full() {
  local sku=BENCH$1 rel=$work/rel/BENCH$1
  "$publish" --sku "$sku" --name "Bench $1 MiB" --secret-key "$work/keys/bench.key" \
    --public-key "$work/keys/bench.pub" --version 2.0.0 --package "$rel/pkg2/$sku.pkg" \
    --url "http://127.0.0.1:$port_full/downloads/$sku-2.0.0.dmg" --output "$work/site-full" >/dev/null 2>&1
}
publish_delta() {
  local sku=BENCH$1 rel=$work/rel/BENCH$1
  "$publish" --sku "$sku" --name "Bench $1 MiB" --secret-key "$work/keys/bench.key" \
    --public-key "$work/keys/bench.pub" --version 2.0.0 --package "$rel/pkg2/$sku.pkg" \
    --delta-from "1.0.0=$rel/pkg1/$sku.pkg" \
    --url "http://127.0.0.1:$port_delta/downloads/$sku-2.0.0.dmg" --output "$work/site-delta" >/dev/null
}

# --- The runs -----------------------------------------------------------------
run_number=0
# Puts 1.0.0 of SKU back in the target, with its record, and empties the
# download folder; then writes what is dirty to the disk, so that every run
# starts alike.
reset_installed() {
  local sku=$1
  rm -rf "${target:?}/opt/$sku" "$work/home/Downloads"
  cp -a "$work/rel/$sku/installed/." "$target/"
  cp "$work/rel/$sku/record.json" "$state_dir/$sku.json"
  sync
}

# updater_run SKU PORT: an update to 2.0.0; sets run_seconds and run_bytes.
updater_run() {
  local sku=$1 port=$2 version stamp
  run_number=$((run_number + 1))
  local log=$work/logs/$run_number-$sku-updater.log result=$work/result-$run_number
  local lines start status
  lines=$(wc -l <"$work/nginx/access.log")
  start=$(now)
  set +e
  env -i PATH=/usr/bin:/bin HOME="$work/home" DISPLAY="$DISPLAY" UPDATER_HELPER_SOCKET_DIR="$socket_dir" \
    UPDATER_LOG_FILE="$log.run" ${UPDATER_LOG_LEVEL:+UPDATER_LOG_LEVEL=$UPDATER_LOG_LEVEL} \
    timeout -k 10 300 "$updater" --product-sku "$sku" --server "127.0.0.1:$port" -- \
    "$target/opt/$sku/bin/product" "$result" </dev/null >"$log" 2>&1
  status=$?
  set -e
  read -r version stamp <"$result" 2>/dev/null || true
  if [ "$status" -ne 0 ] || [ "${version:-}" != 2.0.0 ]; then
    fail "the updater did not relaunch $sku 2.0.0 (status $status, result ${version:-none}); see $log and $work/helper.log (run with --keep)"
  fi
  # Only the requests of this run, once nginx has logged them.
  run_bytes=$(tail -n +"$((lines + 1))" "$work/nginx/access.log" | awk '{ s += $1 } END { print s + 0 }')
  run_seconds=$(elapsed "$start" "$stamp")
}

# hand_run SKU: the stock steps; sets run_seconds.
hand_run() {
  local sku=$1
  local url=http://127.0.0.1:$port_full/downloads/$sku-2.0.0.dmg
  local dl=$work/hand-download start
  rm -rf "$dl"; mkdir -p "$dl"
  start=$(now)
  curl -fsS -o "$dl/$sku-2.0.0.dmg" "$url" -o "$dl/$sku-2.0.0.dmg.minisig" "$url.minisig"
  md5sum "$dl/$sku-2.0.0.dmg" >/dev/null
  minisign -Vq -p "$work/keys/bench.pub" -m "$dl/$sku-2.0.0.dmg" >/dev/null
  mount -t squashfs -o loop,ro "$dl/$sku-2.0.0.dmg" "$hand_mount"
  minisign -Vq -p "$work/keys/bench.pub" -m "$hand_mount/$sku.pkg" >/dev/null
  tar -xf "$hand_mount/$sku.pkg" -C "$target"
  umount "$hand_mount"
  run_seconds=$(elapsed "$start" "$(now)")
  rm -rf "$dl"
}

printf '%-22s %10s %10s %7s\n' "full update" "updater" "by hand" "ratio"
for size in $sizes; do
  sku=BENCH$size
  note "(making and publishing the $size MiB product)"
  make_release "$size"
  # 1.0.0 installed through the updater (not counted): the helper's record.
  rm -rf "$work/home/Downloads"
  run_number=$((run_number + 1))
  env -i PATH=/usr/bin:/bin HOME="$work/home" DISPLAY="$DISPLAY" UPDATER_HELPER_SOCKET_DIR="$socket_dir" \
    timeout -k 10 300 "$updater" --product-sku "$sku" --server "127.0.0.1:$port_full" -- \
    "$target/opt/$sku/bin/product" "$work/result-$run_number" </dev/null >"$work/logs/$run_number-$sku-setup.log" 2>&1 ||
    fail "the updater did not install $sku 1.0.0; see $work/logs/$run_number-$sku-setup.log"
  grep -q '^1.0.0 ' "$work/result-$run_number" || fail "$sku 1.0.0 was not relaunched"
  mkdir -p "$work/rel/$sku/installed/opt"
  cp -a "$target/opt/$sku" "$work/rel/$sku/installed/opt/"
  cp "$state_dir/$sku.json" "$work/rel/$sku/record.json"
  publish_full "$size"
  [ "$with_delta" -eq 1 ] && [ "$size" -eq 512 ] && publish_delta "$size"

  updater_times=() hand_times=() delta_times=()
  for round in $(seq "$rounds"); do
    reset_installed "$sku"
    updater_run "$sku" "$port_full"
    updater_times+=("$run_seconds")
    full_bytes=$run_bytes
    reset_installed "$sku"
    hand_run "$sku"
    hand_times+=("$run_seconds")
    if [ "$with_delta" -eq 1 ] && [ "$size" -eq 512 ]; then
      reset_installed "$sku"
      updater_run "$sku" "$port_delta"
      delta_times+=("$run_seconds")
      delta_bytes=$run_bytes
    fi
    note "  $size MiB round $round: updater ${updater_times[-1]} s, by hand ${hand_times[-1]} s${delta_times:+, delta ${delta_times[-1]} s}"
  done
  u=$(echo "${updater_times[*]}" | median)
  h=$(echo "${hand_times[*]}" | median)
  printf '%-22s %9ss %9ss %6sx\n' "$size MiB" "$u" "$h" "$(ratio "$u" "$h")"
  if [ "${#delta_times[@]}" -gt 0 ]; then
    d=$(echo "${delta_times[*]}" | median)
    delta_line=$(printf '%-22s %12s %9ss\n%-22s %12s %9ss\n%-22s %11s%% %8sx' \
      "  full image" "$full_bytes B" "$u" "  delta" "$delta_bytes B" "$d" \
      "  delta / full" "$(awk -v a="$delta_bytes" -v b="$full_bytes" 'BEGIN { printf "%.3f", 100 * a / b }')" \
      "$(ratio "$d" "$u")")
  fi
  rm -rf "${target:?}/opt/$sku"
done
if [ -n "${delta_line:-}" ]; then
  printf '\n%-22s %12s %10s\n' "delta, 512 MiB" "on the wire" "to relaunch"
  echo "$delta_line"
elif [ "$with_delta" -eq 0 ]; then
  echo "(no delta case: see above)"
fi
