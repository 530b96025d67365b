#!/usr/bin/env bash
# Starts lumiquart-tool with VORLIX_STATION_CONFIG naming a configuration
# whose port is a simulated arm's pseudo-terminal: the real station comes up
# (no stub line, both of its threads, the port set as the arm needs it) and
# closing the window ends the program with 0 while the worker holds the
# port. Then the same configuration without a port: the stub line names it.
#   run_station_config.sh <lumiquart-tool> <lq-x11> <sim-arm>
set -euo pipefail
app=$1
x11=$2
sim=$3
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir shell-station-config
errors="$work/stderr.txt"
sim_out="$work/sim.txt"
sim_pid=

fail() {
  echo "FAIL: $*"
  echo "--- stderr of $app"
  cat "$errors" || true
  echo "--- output of $sim"
  cat "$sim_out" || true
  exit 1
}

e2e_skip_beside_one_usb_serial_port

"$sim" >"$sim_out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
wait_until 50 grep -q '^simulated arm on ' "$sim_out" || fail "the simulated arm did not start"
port=$(sed -n 's/^simulated arm on //p' "$sim_out")

write_config() {
  {
    echo '[robot]'
    echo 'id = "kelmor-1"'
    [ -n "$1" ] && echo "port = \"$1\""
    echo 'park_counts = [2043, 2092, 1195, 1250, 2000, 1200]'
    echo 'joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]'
    echo 'move_speed = 300'
    echo
    echo '[[movements]]'
    echo 'name = "near"'
    echo 'center = [2048, 2048, 2048, 2048, 2048, 1200]'
    echo
    echo '[calibration]'
    echo 'pattern = "8x6"'
    echo 'spacing_mm = 25.0'
    echo 'min_pairs = 8'
    echo 'min_pitch_px = 12.0'
    echo 'expect_baseline_mm = 50.0'
    echo 'baseline_tolerance_mm = 2.0'
  } >"$work/station.toml"
}

thread_present() { grep -qx "$1" /proc/"$pid"/task/*/comm 2>/dev/null; }

unset VORLIX_PELVARON_AUTORUN
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
export VORLIX_STATION_CONFIG="$work/station.toml"
cd "$work/cwd"

write_config "$port"
"$app" 2>"$errors" &
pid=$!
"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 100 thread_present station-arm || fail "no station-arm thread"
wait_until 100 thread_present station-walk || fail "no station-walk thread"
if grep -q '^\[station\] real station source unavailable' "$errors"; then fail "the station fell back to the stub"; fi
expected='port settings: ispeed 1000000 ospeed 1000000 cs8 1 parenb 0 cstopb 0 crtscts 0 clocal 1 icanon 0 echo 0 opost 0 vmin 0 vtime 1'
wait_until 50 grep -qxF "$expected" "$sim_out" || fail "the arm's port was not set to 1000000 8N1 raw"
# The worker still holds the port (its flock) while the window closes.
flock -n "$port" true 2>/dev/null && fail "the port is not locked by the station"
close_and_reap "$x11" "$title" 200

write_config ""
"$app" 2>"$errors" &
pid=$!
"$x11" wait "$title" 60 || fail "the window did not appear without a port"
wait_until 100 grep -q '^\[station\] real station source unavailable: \[station_config\] configuration .* does not specify a servo serial port' "$errors" ||
  fail "no stub line naming the missing port"
close_and_reap "$x11" "$title" 200
echo "the station opened on the simulated arm from VORLIX_STATION_CONFIG, and a configuration without a port gave the stub line"
