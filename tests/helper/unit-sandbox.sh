#!/usr/bin/env bash
# Runs a program in the sandbox that a systemd unit's [Service] options ask
# for, built without systemd (which need not be PID 1 here) from unshare,
# mount and setpriv, so that a test sees whether the helper still installs
# under its unit. Run as root.
#
#   unit-sandbox.sh UNIT [--writable DIR ...] [--keep DIR ...] -- PROGRAM ARGS...
#
# The unit's ReadWritePaths= name the installed system's folders: the caller
# stands in for them with its own (--writable: its target, state, work and
# socket folders). --keep brings a folder of /tmp through PrivateTmp= (the
# caller's folders live there, where the installed system's do not); it is
# read-only like the rest of the file system unless it is also writable.
#
# Built here: the mount namespace (PrivateMounts=), ProtectSystem=strict,
# ProtectHome=read-only, PrivateTmp=, PrivateDevices=, ProtectKernelTunables=,
# ProtectControlGroups=, ProtectKernelModules= and ProtectKernelLogs= (their
# file-system parts), ProtectProc=, ProcSubset=, PrivateNetwork=,
# ProtectHostname= (a UTS namespace), CapabilityBoundingSet=, NoNewPrivileges=
# and UMask=. Only read: the options that systemd enforces with seccomp
# (RestrictAddressFamilies=, RestrictNamespaces=, RestrictRealtime=,
# LockPersonality=, MemoryDenyWriteExecute=, SystemCallArchitectures=,
# SystemCallFilter=, and the system calls of ProtectClock=) and IPAddressDeny=
# (there is no network to deny in the network namespace anyway).
#
# Exit status 125, before the program runs, when the unit holds an option this
# script does not know or a step of the sandbox fails; the program's own
# otherwise.
set -euo pipefail

fail() {
  echo "unit-sandbox: $*" >&2
  exit 125
}

if [ "${1-}" != --inside ]; then
  unit=$1
  shift
  [ -f "$unit" ] || fail "no unit $unit"
  namespaces=(--mount --propagation slave)
  in_service=0
  while IFS= read -r line; do
    case $line in
      '[Service]') in_service=1; continue ;;
      '['*) in_service=0; continue ;;
    esac
    [ "$in_service" = 1 ] || continue
    # Comments, blank lines and ExecStart='s continuation lines.
    [[ $line =~ ^[A-Za-z]+= ]] || continue
    key=${line%%=*}
    value=${line#*=}
    want() { [ "$value" = "$1" ] || fail "$key=$value is not handled (only $1)"; }
    case $key in
      Type | EnvironmentFile | ExecStart | Restart | ReadWritePaths) ;;
      NoNewPrivileges) want yes; export SANDBOX_NO_NEW_PRIVS=1 ;;
      PrivateNetwork) want yes; namespaces+=(--net) ;;
      ProtectHostname) want yes; namespaces+=(--uts) ;;
      PrivateMounts) want yes ;; # the mount namespace every option here needs
      ProtectSystem) want strict; export SANDBOX_STRICT=1 ;;
      ProtectHome) want read-only; export SANDBOX_HOME_READ_ONLY=1 ;;
      PrivateTmp) want yes; export SANDBOX_PRIVATE_TMP=1 ;;
      PrivateDevices) want yes; export SANDBOX_PRIVATE_DEVICES=1 ;;
      ProtectKernelTunables) want yes; export SANDBOX_TUNABLES=1 ;;
      ProtectControlGroups) want yes; export SANDBOX_CGROUPS=1 ;;
      ProtectKernelModules) want yes; export SANDBOX_MODULES=1 ;;
      ProtectKernelLogs) want yes; export SANDBOX_KERNEL_LOGS=1 ;;
      ProtectProc) want invisible; export SANDBOX_PROC_OPTIONS="hidepid=invisible${SANDBOX_PROC_OPTIONS:+,$SANDBOX_PROC_OPTIONS}" ;;
      ProcSubset) want pid; export SANDBOX_PROC_OPTIONS="${SANDBOX_PROC_OPTIONS:+$SANDBOX_PROC_OPTIONS,}subset=pid" ;;
      UMask) export SANDBOX_UMASK=$value ;;
      CapabilityBoundingSet)
        set=-all
        for capability in $value; do
          [[ $capability =~ ^CAP_[A-Z_]+$ ]] || fail "CapabilityBoundingSet= holds $capability"
          name=${capability#CAP_}
          set+=",+${name,,}"
        done
        export SANDBOX_BOUNDING_SET=$set
        ;;
      RestrictAddressFamilies | RestrictNamespaces | RestrictRealtime | LockPersonality | \
        MemoryDenyWriteExecute | SystemCallArchitectures | SystemCallFilter | SystemCallErrorNumber | \
        ProtectClock | IPAddressDeny)
        echo "unit-sandbox: $key=$value is read, not exercised (seccomp or BPF)" >&2
        ;;
      *) fail "$key= is an option this sandbox does not know" ;;
    esac
  done < "$unit"
  [ -n "${SANDBOX_BOUNDING_SET-}" ] || fail "the unit bounds no capability set"
  exec unshare "${namespaces[@]}" -- "$BASH" "$0" --inside "$@"
fi
shift

writable=()
keep=()
while [ $# -gt 0 ]; do
  case $1 in
    --writable) writable+=("$2"); shift 2 ;;
    --keep) keep+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) fail "unknown argument $1" ;;
  esac
done
[ $# -gt 0 ] || fail "no program"

read_only() {
  if ! { mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; }; then
    fail "cannot make $1 read-only"
  fi
}
inaccessible() { mount -t tmpfs -o ro,mode=000,nosuid,nodev,noexec none "$1" || fail "cannot hide $1"; }

if [ -n "${SANDBOX_PROC_OPTIONS-}" ]; then
  mount -t proc -o "nosuid,nodev,noexec,$SANDBOX_PROC_OPTIONS" proc /proc || fail "cannot mount /proc ($SANDBOX_PROC_OPTIONS)"
fi

if [ -n "${SANDBOX_PRIVATE_TMP-}" ]; then
  # The kept folders through descriptors opened before the fresh /tmp hides
  # them.
  descriptor=10
  for folder in "${keep[@]}"; do
    eval "exec $descriptor<\"\$folder\""
    descriptor=$((descriptor + 1))
  done
  for tmp in /tmp /var/tmp; do
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$tmp" || fail "cannot mount a fresh $tmp"
  done
  descriptor=10
  for folder in "${keep[@]}"; do
    mkdir -p "$folder"
    mount --no-canonicalize --bind "/proc/self/fd/$descriptor" "$folder" || fail "cannot keep $folder"
    eval "exec $descriptor<&-"
    descriptor=$((descriptor + 1))
  done
fi

if [ -n "${SANDBOX_PRIVATE_DEVICES-}" ]; then
  mount -t tmpfs -o mode=755,nosuid,noexec tmpfs /dev || fail "cannot mount a private /dev"
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    read -r name major minor <<< "$node"
    mknod -m 666 "/dev/$name" c "$major" "$minor" || fail "cannot make /dev/$name"
  done
  if ! { ln -s /proc/self/fd /dev/fd && ln -s fd/0 /dev/stdin && ln -s fd/1 /dev/stdout && ln -s fd/2 /dev/stderr; }; then
    fail "cannot link /dev/fd"
  fi
  if ! { mkdir /dev/shm && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm; }; then
    fail "cannot mount /dev/shm"
  fi
fi

if [ -n "${SANDBOX_HOME_READ_ONLY-}" ]; then
  for folder in /home /root /run/user; do
    [ -d "$folder" ] && read_only "$folder"
  done
fi

# Whether the mount numbered `id` is the one reached at `point` (its mount
# number as the kernel tells it for a descriptor opened there). A mount that is
# hidden, under the private /tmp or under another mount over it or over a
# folder above it, or that is gone since the list was read, is not: nothing in
# the sandbox reaches it, whatever the machine mounted there.
# Only folders and files are opened: a mount of anything else holds nothing
# to write.
reached() {
  local id=$1 point=$2 fd key value reached_id=
  [ -d "$point" ] || [ -f "$point" ] || return 1
  { exec {fd}< "$point"; } 2> /dev/null || return 1
  while read -r key value; do
    [ "$key" = mnt_id: ] && reached_id=$value
  done < "/proc/$$/fdinfo/$fd"
  exec {fd}<&-
  [ "$reached_id" = "$id" ]
}

# Every mount the sandbox reaches read-only but the API file systems and the
# private /tmp (their options below); then the writable folders writable
# again.
if [ -n "${SANDBOX_STRICT-}" ]; then
  while read -r id _ _ _ point _; do
    point=$(printf '%b' "$point")
    case $point in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;;
      /tmp | /var/tmp) [ -n "${SANDBOX_PRIVATE_TMP-}" ] && continue ;;
    esac
    reached "$id" "$point" || continue
    mount -o remount,bind,ro "$point" 2> /dev/null || fail "cannot make $point read-only"
  done <<< "$(cat /proc/self/mountinfo)"
fi
for folder in "${writable[@]}"; do
  if ! { mount --bind "$folder" "$folder" && mount -o remount,bind,rw "$folder"; }; then
    fail "cannot make $folder writable"
  fi
done

if [ -n "${SANDBOX_TUNABLES-}" ]; then
  [ -d /proc/sys ] && read_only /proc/sys
  mount -o remount,bind,ro /sys || fail "cannot make /sys read-only"
fi
if [ -n "${SANDBOX_CGROUPS-}" ] && mountpoint -q /sys/fs/cgroup; then
  mount -o remount,bind,ro /sys/fs/cgroup || fail "cannot make /sys/fs/cgroup read-only"
fi
if [ -n "${SANDBOX_MODULES-}" ]; then
  for folder in /lib/modules /usr/lib/modules; do
    [ -d "$folder" ] && ! [ -L "$folder" ] && inaccessible "$folder"
  done
fi
if [ -n "${SANDBOX_KERNEL_LOGS-}" ]; then
  [ -e /proc/kmsg ] && { mount --bind /dev/null /proc/kmsg || fail "cannot hide /proc/kmsg"; }
  [ -e /dev/kmsg ] && { mount --bind /dev/null /dev/kmsg || fail "cannot hide /dev/kmsg"; }
fi

[ -n "${SANDBOX_UMASK-}" ] && umask "$SANDBOX_UMASK"
privileges=()
[ -n "${SANDBOX_NO_NEW_PRIVS-}" ] && privileges+=(--no-new-privs)
# Dropping the inheritable set too: root's capabilities after exec are the
# bounding set's together with the inheritable ones.
exec setpriv "${privileges[@]}" --inh-caps=-all --bounding-set="$SANDBOX_BOUNDING_SET" -- "$@"
