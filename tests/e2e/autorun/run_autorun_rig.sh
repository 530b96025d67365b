#!/usr/bin/env bash
# One unattended station calibration in the real application: inside the
# board rigs' launcher (private network, mount and PID namespaces) and an
# Xvfb of its own, the fake board behind the USB link (veth enx02aabbccddee
# with 10.215.214.2/24, the board's sshd at 10.215.214.1 with its host key
# known) and lumiquart-tool-sim on the simulated station rig with
# VORLIX_PELVARON_AUTORUN=1 and the simulated camera's serial. The harness
# opens streams 1, 2 and 3, sends "start" once, follows the 15-pose run,
# sends "deploy", which finds the board by discovery, and ends the process
# with 0 once the upload is done; the board then holds the run's package and
# a backup of the old one. Without the serial it lists the camera and ends
# with 2.
#   rig_launcher.sh bash run_autorun_rig.sh <lumiquart-tool-sim> <lq_fake_board_hold> <xvfb-run> <Xvfb arguments>
set -euo pipefail
app=$1
hold=$2
serial=KVZ0123456789ABCDEF

# The launcher's command is the namespace's PID 1, which never hears Xvfb's
# ready signal, so xvfb-run cannot be it: this script runs first and starts
# it, with itself inside.
if [ -z "${LQ_AUTORUN_RIG_DISPLAY:-}" ]; then
  status=0
  LQ_AUTORUN_RIG_DISPLAY=1 "$3" -a -s "$4" bash "$0" "$@" || status=$?
  exit "$status"
fi

source "$(dirname "$0")/../common.sh"
e2e_workdir autorun-rig
e2e_program_output "$app"
hold_pid=
# The hold removes the board's files when it ends by SIGTERM.
trap 'if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi; if [ -n "$hold_pid" ]; then kill "$hold_pid" 2>/dev/null || true; wait "$hold_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

e2e_skip_beside_one_usb_serial_port

"$hold" --usb-link >"$work/hold.txt" 2>"$work/hold-errors.txt" &
hold_pid=$!
hold_up() { grep -qx ready "$work/hold.txt" || ! kill -0 "$hold_pid" 2>/dev/null; }
wait_until 600 hold_up || fail "the fake board did not come up"
if ! grep -qx ready "$work/hold.txt"; then
  status=0
  wait "$hold_pid" || status=$?
  hold_pid=
  cat "$work/hold-errors.txt"
  [ "$status" = 77 ] && exit 77
  fail "the fake board failed with status $status"
fi
board_root=$(sed -n 's/^LQ_BOARD_ROOT=//p' "$work/hold.txt")
# The ssh and scp wrappers with the rig's keys come first.
PATH=$(sed -n 's/^PATH=//p' "$work/hold.txt")
export PATH
board_data="$board_root/board/opt/lumiquart-r7x2/current/data"
# The host's end of the link has its address, as after the board's DHCP, so
# discovery reads the board's address from the interface's network.
ip addr add 10.215.214.2/24 dev enx02aabbccddee || fail "cannot give the link its host address"

expect_match() {
  grep -q "$1" "$out" || fail "expected a line matching: $1"
}

e2e_fresh_home
# /run is the launcher's own, empty tmpfs.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/rig"
LQ_STATION_RIG_DIR="$work/rig" VORLIX_PELVARON_AUTORUN=1 VORLIX_PELVARON_AUTORUN_SERIAL="$serial" \
  "$app" >"$out" 2>"$errors" &
pid=$!
e2e_ends_with 0 6000
expect_match "^\[autorun\] selected $serial: primary=stream 1 profileIndex=[0-9]* (.*), left profileIndex=[0-9]* (.*), right profileIndex=[0-9]* (.*)$"
expect_match '^\[autorun\] strict frame-set session open: session='
[ "$(grep -c '^\[autorun\] sent "start": ' "$out")" = 1 ] || fail "\"start\" was not sent exactly once"
expect_match '^\[autorun\] progress: Pose 15/15 '
expect_match '^\[autorun\] verdict for this run: Calibration complete: .*15 poses'
expect_match '^\[autorun\] sent "deploy": '
expect_match '^\[autorun\] upload verdict: '
if grep -q '"stop" before exiting' "$out"; then fail "the harness stopped its own run"; fi
e2e_expect_line "[sim] leak report: empty"
package=$(sed -n 's/^\[autorun\] summary: .* package dir=\(.*\) upload=done$/\1/p' "$out")
[ -n "$package" ] || fail "no summary with upload=done"
for file in stereo_calib.ini stereo_calib_left_mesh.bin stereo_calib_right_mesh.bin manifest.json; do
  [ -f "$package/$file" ] || fail "the package lacks $file"
  [ "$(sha256sum <"$package/$file")" = "$(sha256sum <"$board_data/$file" 2>/dev/null)" ] ||
    fail "the board's $file differs from the run's"
done
backups=("$board_root"/board/root/calib-backup-*)
[ -d "${backups[0]}" ] || fail "no backup directory on the board"
[ "$(cat "${backups[0]}/manifest.json")" = "old manifest.json" ] || fail "the backup does not hold the old package"
echo "the harness ran the 15-pose calibration and uploaded it to the board found by discovery: exit 0"

unset VORLIX_PELVARON_AUTORUN_SERIAL
LQ_STATION_RIG_DIR="$work/rig" VORLIX_PELVARON_AUTORUN=1 "$app" >"$out" 2>"$errors" &
pid=$!
e2e_ends_with 2 6000
e2e_expect_line "[autorun] camera candidates (same enumeration path as the \"devices\" page, 1 total):"
expect_match "^\[autorun\]   1\. serial=$serial  model="
e2e_expect_line "[autorun] VORLIX_PELVARON_AUTORUN_SERIAL is not set: **not guessing a serial number**, exiting without opening any camera (exit code 2)."
if grep -q '^\[autorun\] strict frame-set session open' "$out"; then fail "a session was opened without a serial"; fi
echo "without the serial: the simulated camera listed, exit 2"
