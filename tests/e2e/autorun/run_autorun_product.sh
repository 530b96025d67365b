#!/usr/bin/env bash
# The product binary with VORLIX_PELVARON_AUTORUN set (with white space
# around the 1): the harness thread starts, finds no real station without a
# configuration and ends the process with 3 by itself. Then a configuration
# whose port is a simulated arm's terminal, and no camera: the real station,
# an empty candidate list, exit 3 again. Neither touches a camera or the arm.
#   run_autorun_product.sh <lumiquart-tool> <sim-arm>
set -euo pipefail
app=$1
sim=$2

source "$(dirname "$0")/../common.sh"
e2e_workdir autorun-product
e2e_program_output "$app"
sim_pid=
trap 'if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi; if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT


e2e_fresh_home
export VORLIX_PELVARON_AUTORUN=" 1 "
"$app" >"$out" 2>"$errors" &
pid=$!
e2e_ends_with 3 1200
e2e_expect_line "[autorun] VORLIX_PELVARON_AUTORUN=1: temporary automation harness starting (a temporary tool, not a product feature)"
grep -q '^\[autorun\] station source: stub (reason: \[station_config\] .*)$' "$out" || fail "no stub source line"
e2e_expect_line "[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, so exiting without opening a camera or moving the arm"
echo "without a station configuration: exit 3 with the stub's lines"

e2e_skip_beside_one_usb_serial_port
"$sim" >"$work/sim.txt" &
sim_pid=$!
wait_until 50 grep -q '^simulated arm on ' "$work/sim.txt" || fail "the simulated arm did not start"
port=$(sed -n 's/^simulated arm on //p' "$work/sim.txt")
e2e_station_template "$work/station.toml.in"
sed "s|{{ARM_PORT}}|$port|" "$work/station.toml.in" >"$work/station.toml"
VORLIX_STATION_CONFIG="$work/station.toml" "$app" >"$out" 2>"$errors" &
pid=$!
e2e_ends_with 3 1200
e2e_expect_line "[autorun] station source: station"
e2e_expect_line "[autorun] camera candidates (same enumeration path as the \"devices\" page, 0 total):"
e2e_expect_line "[autorun] no camera was enumerated: not guessing a device, exiting"
if grep -q '^\[autorun\]   1\. ' "$out"; then fail "a camera was listed"; fi
echo "on the simulated arm without a camera: exit 3 with an empty candidate list"
