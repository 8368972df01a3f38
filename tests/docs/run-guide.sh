#!/usr/bin/env bash
# CTest's run of the vendor's guide in README.md, so that the guide cannot
# drift from what the programs do. The guide's ```sh blocks are extracted
# from the section "A vendor's guide": each is preceded by a marker,
#   <!-- guide: run -->          run as it stands, in the order of the guide;
#   <!-- guide: shown NAME -->   not run (it changes the machine or needs what
#                                a test cannot have); this script does its
#                                equivalent NAME instead, below, and says so.
# A block without a marker, a marker without a block and an unknown NAME fail
# the test. The blocks run in one shell (they share the guide's variables),
# with `set -e`, the build's programs on PATH, in a throw-away folder under
# /run (the helper's socket folder may have no folder above it that others
# can write to, not even a sticky /tmp), which holds the guide's places:
# SERVER is nginx on a free loopback port serving WEBROOT, KEYS and DROPINS
# are the key and drop-in folders, TARGET is the root the helper installs
# into. Nothing of the machine's is changed but the product's record in
# /var/lib/updater (the updater reads the installed version there), which the
# run removes: not /etc/updater, no service; the test runs alone. The updater runs as root under Xvfb, as the
# demo does, so it loop-mounts the image under root's mount base, where the
# helper started by hand looks for it. The updater takes its keys only from
# the build's key folder (/etc/updater/keys), which the run leaves alone: it
# warns that the release is not signature-checked, and the signature check
# asserted is the helper's, with the key the guide put in KEYS.
#
# Passes when every run block succeeded, publish verify said the release is
# ok, the helper read the guide's drop-in and verified the package with the
# guide's key from the guide's key folder, the updater's process became the
# installed Acme Notes 2.0.0, which printed its argument without quotes, and
# then 2.1.0, installed from its delta alone (nginx's access log), and
# updater-uninstall removed it again, record and all.
# Exit status 77 (skipped) where the machine cannot run it (not root, no
# nginx or Xvfb, no loop mounts), 1 then under UPDATER_REQUIRE_ALL=1.
#
#   run-guide.sh REPO BUILD
#   run-guide.sh --equivalent NAME    (run by the extracted guide itself)
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../../scripts/lib.sh"

# --- The equivalents of the shown blocks, run from within the guide ----------
if [ "${1:-}" = --equivalent ]; then
  case "$2" in
    programs)
      # The package's programs are the build's: the package itself is built,
      # installed and purged in a throw-away root by the test package_deb.
      echo "(guide test: instead of building and installing the package, the build's $(command -v publish) and $(command -v updater))"
      [ "$(command -v publish)" = "$GUIDE_BUILD/bin/publish" ] || { echo "FAILED: publish is not the build's"; exit 1; }
      ;;
    object-storage)
      # No bucket here; the run block before it copies in the same order.
      echo "(guide test: not run, it needs a bucket; the web root is filled in the same order above)"
      ;;
    start-helper)
      # The unit's command line, with the guide's key and drop-in folders and
      # this run's target, socket, work and state folders; root (uid 0) is
      # served besides the drop-in's group, since the updater runs as root
      # here, and so the mount base is root's (/run/updater/Volumes) instead
      # of the users' runtime folders. /etc/fuse.conf is not needed: root
      # loop-mounts. Its record goes to the machine's state folder, the one
      # the updater reads (fixed when it is built), so that step 8's updater
      # finds 2.0.0 on record and takes the delta; the run removes it.
      echo "(guide test: instead of the service, the build's helper, started by hand with the unit's options)"
      "$GUIDE_BUILD/libexec/updater/UpdaterHelper" --installer "$GUIDE_BUILD/libexec/updater/installer" \
        --target-root "$TARGET" --socket-dir "$UPDATER_HELPER_SOCKET_DIR" --work-dir "$GUIDE_WORK/state/work" \
        --key-dir "$KEYS" --config-dir "$DROPINS" --allow-uid 0 --mount-base /run/updater/Volumes \
        --state-dir /var/lib/updater </dev/null >"$GUIDE_WORK/helper.log" 2>&1 &
      echo $! >"$GUIDE_WORK/helper.pid"
      wait_until $! 30 grep -q 'Listening on ' "$GUIDE_WORK/helper.log" && exit 0
      cat "$GUIDE_WORK/helper.log"
      echo "FAILED: the helper did not start"
      exit 1
      ;;
    *)
      echo "FAILED: README.md shows a block \"$2\" of which this test knows no equivalent"
      exit 1
      ;;
  esac
  exit 0
fi

repo=$1
build=$2
readme=$repo/README.md
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# shellcheck source=tests/support/missing-facility.sh
source "$(dirname "$0")/../support/missing-facility.sh"
skip() { skip_for_want_of "$@"; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "the guide's helper runs as root, and the updater loop-mounts as root"
for program in nginx:/usr/sbin/nginx Xvfb:Xvfb mksquashfs:mksquashfs; do
  command -v "${program#*:}" >/dev/null || skip "${program%%:*} is not installed"
done
for program in bin/updater bin/publish bin/updater-uninstall libexec/updater/UpdaterHelper libexec/updater/installer \
               libexec/updater/hdiutil libexec/updater/umount; do
  [ -x "$build/$program" ] || fail "$build/$program is missing: build the project first"
done

record_made=
work=$(mktemp -d /run/updater-guide.XXXXXX) || fail "cannot make a folder under /run"
chmod 0755 "$work"
pids=()
guide_mounts=/run/updater/Volumes/updatemanager-AcmeNotes
mounts_before=$(mounts_under "$guide_mounts")
# shellcheck disable=SC2317 # run by the EXIT trap that trap_exit sets
cleanup() {
  local status=$?
  set +e
  [ -f "$work/helper.pid" ] && pids+=("$(cat "$work/helper.pid")")
  stop_processes
  # A run cut off may leave its image mounted.
  unmount_new "$guide_mounts" "$mounts_before"
  mountpoint -q "$work/probe/mnt" && umount "$work/probe/mnt"
  rm -rf "$work"
  [ -n "$record_made" ] && rm -f /var/lib/updater/ACME.json
  exit "$status"
}
trap_exit cleanup

# Loop mounts are what a container may refuse.
probe_image "$work/probe"
loop_mount_works "$work/probe" || skip "this machine cannot loop-mount a squashfs image"

# --- The guide's blocks, extracted --------------------------------------------
# Between the guide's heading and the next heading of its level; every ```sh
# block there directly after its marker line.
guide=$work/guide.sh
awk -v self="$self" '
  block && /^```$/ { block = 0; next }
  block { print; next }
  skipping && /^```$/ { skipping = 0; next }
  skipping { next }
  /^## / { inside = ($0 == "## A vendor'\''s guide"); next }
  !inside { next }
  /^<!-- guide: (run|shown [a-z-]+) -->$/ {
    if (marker != "") { printf "marker without a block at README.md line %d\n", marked > "/dev/stderr"; bad = 1 }
    marker = $3; name = $4; marked = NR; next
  }
  /^```sh$/ {
    if (marker == "") { printf "a ```sh block without a marker at README.md line %d\n", NR > "/dev/stderr"; bad = 1 }
    else if (NR != marked + 1) { printf "the marker at README.md line %d is not right before its block\n", marked > "/dev/stderr"; bad = 1 }
    blocks++
    printf "echo \"### README.md line %d (%s)\"\n", NR, marker
    if (marker == "shown") { printf "\"%s\" --equivalent %s\n", self, name; skipping = 1 }
    else if (marker == "run") block = 1
    else skipping = 1
    marker = ""; next
  }
  END {
    if (marker != "") { printf "marker without a block at README.md line %d\n", marked > "/dev/stderr"; bad = 1 }
    if (!blocks) { print "README.md has no vendor'\''s guide with marked blocks" > "/dev/stderr"; bad = 1 }
    exit bad
  }' "$readme" >"$guide" || fail "the guide's blocks cannot be extracted unambiguously (above)"
echo "The guide's blocks: $(grep -c '(run)"$' "$guide") run, $(grep -c '(shown)"$' "$guide") shown"

# --- The places the guide uses ---------------------------------------------------
mkdir -p "$work/vendor" "$work/www" "$work/home" "$work/target" "$work/state"
# What the package makes: the key and drop-in folders, root's, 0755.
install -d -m 0755 "$work/keys" "$work/helper.conf.d" "$work/socket"

# What nginx serves, on PORT: the guide's web root.
# shellcheck disable=SC2317 # called by start_nginx
guide_site() {
  echo "  access_log $work/nginx/access.log;"
  echo "  server { listen 127.0.0.1:$1; root $work/www; location / { } }"
}
start_nginx "$work/nginx" guide_site || { cat "$work/nginx/error.log"; fail "nginx did not start"; }
port=$nginx_port

start_display "$work" || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }

# What the guide writes on a real machine (the key, the drop-in, the state the
# helper records, the product) must not be on this one before the run, so that
# the updater cannot use it and the run can tell that it made none of it.
# (Only these paths: other tests may change the folders meanwhile.)
machine_paths=(/etc/updater/keys/ACME.pub /etc/updater/helper.conf.d/acme.conf /var/lib/updater/ACME.json
               /opt/acme-notes)
for path in "${machine_paths[@]}"; do
  [ -e "$path" ] && fail "$path is on this machine: the guide's run needs it absent; remove it"
done
record_made=1

# --- The run ---------------------------------------------------------------------
# Nobody presses a button in a virtual display: a stuck updater must end.
cat >"$work/run.sh" <<'RUN'
set -eo pipefail
updater() { timeout -k 10 240 "$GUIDE_BUILD/bin/updater" "$@"; }
cd "$GUIDE_WORK/vendor"
RUN
cat "$guide" >>"$work/run.sh"
log=$work/guide.log
set +e
env -u SERVER -u WEBROOT -u KEYS -u DROPINS -u TARGET \
  PATH="$build/bin:$PATH" HOME="$work/home" DISPLAY="$display" \
  GUIDE_BUILD="$build" GUIDE_WORK="$work" UPDATER_HELPER_SOCKET_DIR="$work/socket" \
  UPDATER_SIGNING_PASSWORD=guide-test-password \
  SERVER="127.0.0.1:$port" WEBROOT="$work/www" KEYS="$work/keys" DROPINS="$work/helper.conf.d" \
  TARGET="$work/target" \
  timeout -k 10 400 bash "$work/run.sh" </dev/null 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
echo "--- the helper's log"
cat "$work/helper.log" 2>/dev/null || true

[ "$status" -eq 0 ] || fail "the guide's blocks ended with status $status"
grep -q '^ACME 2.0.0: ok, ' "$log" || fail "publish verify did not find the release ok"
grep -q "Read the drop-in $work/helper.conf.d/acme.conf" "$work/helper.log" ||
  fail "the helper did not read the guide's drop-in"
key_id=$(sed -n 's/^untrusted comment: minisign public key \([0-9A-F]*\)$/\1/p' "$work/keys/ACME.pub")
[ -n "$key_id" ] || fail "the guide put no key in its key folder"
grep -q "Signature of .*AcmeNotes.pkg verified with the trusted key $key_id" "$work/helper.log" ||
  fail "the helper did not verify the package with the guide's key"
grep -q "Installed .*AcmeNotes.pkg" "$work/helper.log" || fail "the helper did not install Acme Notes"
grep -qx 'Acme Notes 2.0.0 is running with --updated' "$log" ||
  fail "the relaunched Acme Notes did not print its line"
grep -qx 'Acme Notes 2.1.0 is running with --updated' "$log" ||
  fail "the relaunched Acme Notes 2.1.0 did not print its line"
grep -q 'GET /downloads/AcmeNotes-2.1.0-from-2.0.0.dmg ' "$work/nginx/access.log" ||
  fail "the update to 2.1.0 did not fetch the delta"
grep -q 'GET /downloads/AcmeNotes-2.1.0.dmg ' "$work/nginx/access.log" &&
  fail "the update to 2.1.0 fetched the full image, not only the delta"
grep -qx 'Uninstalled ACME' "$log" || fail "updater-uninstall did not say it removed Acme Notes"
grep -q "Uninstalled ACME 2.1.0: " "$work/helper.log" || fail "the helper did not log the uninstall"
[ ! -e "$work/target/opt/acme-notes" ] || fail "Acme Notes is still in the target after updater-uninstall"
[ ! -e /var/lib/updater/ACME.json ] || fail "the record of Acme Notes is still there after updater-uninstall"
# The record is the one thing of the machine's the run makes; it goes.
rm -f /var/lib/updater/ACME.json
for path in "${machine_paths[@]}"; do
  [ -e "$path" ] && fail "the guide's run made $path on this machine"
done
echo "PASSED: the guide published Acme Notes 2.0.0 and 2.1.0 with a delta, the helper installed both, the updater relaunched each and updater-uninstall removed it"
