#!/usr/bin/env bash
# The web interface in the real window, driven as a user would: the page
# driver (ui/tests/real-window, bundled here) is injected into
# lumiquart-tool-sim with the 1280x800 camera and the simulated arm behind a
# station configuration, and walks every screen, reporting each step on
# standard output. This script checks what the steps left on disk, keeps a
# screenshot per step, closes the window as a window manager does and starts
# the application again without the page extension: the preferences chosen
# before are still there and both roads of the depth render agree.
# Fails on any console error, policy violation or refused reply.
#   run_real_window.sh <lumiquart-tool-sim> <lq-x11> <ui dir> <readers dir> <artifact dir>
set -euo pipefail
app=$1
x11=$2
ui=$3
readers=$4
artifacts=$5
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir ui-real-window
e2e_program_output "$app"
mkdir -p "$artifacts"
# Shots of failed steps from an earlier run would mislead.
rm -f "$artifacts"/*-failed.png

# bundle <file> <run>: the driver for one run of the application, with the
# paths the scripted dialogs answer.
bundle() {
  node "$ui/tests/real-window/bundle.mjs" "$1" "{\"run\": \"$2\", \"shotCommand\": \"test_screenshot\",
    \"paths\": {\"ply\": \"$work/cloud.ply\", \"bundle\": \"$work/support-bundle.json\", \"firmware\": \"$work/firmware.tar.gz\"}}" ||
    fail "cannot bundle the page driver"
}

# drive <run>: waits for the driver to finish and checks that every step it
# began ended well, with no console error or refused reply.
drive() {
  "$x11" wait "$title" 60 || fail "the window did not appear"
  wait_until 4000 grep -q '^\[test\] driver \(done\|failed\)' "$out" || fail "the driver did not finish"
  grep -q '^\[test\] driver failed' "$out" && fail "the driver failed: $(grep '^\[test\] driver failed' "$out")"
  for started in $(sed -n 's/^\[test\] step \([a-z-]*\) started$/\1/p' "$out"); do
    grep -q "^\[test\] step $started ok$" "$out" || fail "step $started did not end well"
  done
  grep -q '^CONSOLE .*ERROR' "$out" && fail "the page logged an error"
  grep -q 'PROTOCOL_INVALID_RESPONSE' "$out" && fail "a reply did not pass the page's schemas"
  return 0
}

# report_value <prefix>: the rest of the driver's line after "[test] <prefix> ".
report_value() { sed -n "s/^\[test\] $1 //p" "$out" | tail -n 1; }

# Two levels down, so the station's output (the accuracy report among it)
# lands under $work/out.
station="$work/config/station.toml"
mkdir -p "$work/config"
e2e_station_template "$station"
# A small firmware package: the simulated board takes any bytes.
head -c $((24 * 1024 * 1024)) /dev/urandom >"$work/firmware.tar.gz"
bundle "$work/main.js" main
e2e_fresh_home
"$app" --camera full --arm-config "$station" --user-script "$work/main.js" --shot-dir "$artifacts" >"$out" 2>"$errors" &
pid=$!
drive
for step in startup live-panes point-cloud capture inspector logs roads station firmware-update mcap-preview preferences; do
  grep -q "^\[test\] step $step ok$" "$out" || fail "the step $step did not run"
done

# What the steps left behind.
report=$(report_value "live accuracy report")
[[ "$report" == "$work/out/accuracy/"* ]] && [ -s "$report" ] && node -e 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))' "$report" ||
  fail "the accuracy report $report is missing or not JSON"
snapshot=$(report_value "capture snapshot")
snapshot_dir=${snapshot% files=*}
[ -d "$snapshot_dir" ] && [ "$(find "$snapshot_dir" -type f | wc -l)" -eq "${snapshot##*files=}" ] ||
  fail "the snapshot directory $snapshot_dir does not hold its files"
recording=$(report_value "capture recording")
recording=${recording% written=*}
[ -s "$recording" ] && [[ "$recording" == *.mcap ]] || fail "no recording at $recording"
find "$(dirname "$recording")" -name '*.part' | grep -q . && fail "a .part file is left beside the recording"
[[ "$(report_value "station port")" == *" config $station.filled" ]] ||
  fail "the station does not name the filled configuration: $(report_value "station port")"
[[ "$(report_value "station check")" == "Arm online: "* ]] || fail "the arm check did not reach the arm"
cell=$(report_value "station cell")
grep -q "${cell##* = }" "$station.filled" || fail "the configuration does not hold the edited value ${cell##* = }"

# The PLY's header names as many vertices as the export counted, and its size
# is the header and that many x, y, z floats; three.js reads the same count.
exported=$(report_value "pointcloud export")
points=${exported##*points=}
points=${points%% *}
[ "${exported%% points=*}" = "$work/cloud.ply" ] || fail "the cloud was not exported to the scripted path: $exported"
node -e '
  const bytes = require("fs").readFileSync(process.argv[1]);
  const end = bytes.indexOf("end_header\n") + "end_header\n".length;
  const header = bytes.subarray(0, end).toString("latin1");
  const count = Number(/element vertex (\d+)/.exec(header)[1]);
  const floats = (header.match(/^property float /gm) || []).length;
  if (count !== Number(process.argv[2]) || !/format binary_little_endian/.test(header) || bytes.length !== end + count * floats * 4) {
    console.error(`PLY header ${JSON.stringify(header)} size ${bytes.length}`);
    process.exit(1);
  }' "$work/cloud.ply" "$points" || fail "the PLY's header and size do not match its point count"
node "$readers/check-ply.mjs" "$work/cloud.ply" "$work/positions.bin" | grep -q "\"vertices\":$points," ||
  fail "three.js does not read the exported point count"
node -e 'const b = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); if (typeof b !== "object" || b === null) process.exit(1)' \
  "$work/support-bundle.json" || fail "the support bundle does not parse"
node "$readers/check-mcap.mjs" "$recording" >"$work/mcap-report.json" || fail "the reader refused the recording"
grep -q '^\[sim\] dialog .*"kind":"file-input".*"answer":\["'"$recording"'"\]' "$out" ||
  fail "the MCAP preview did not open the recording through the file chooser"

close_and_reap "$x11" "$title" 300
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
first="$work/first-run.txt"
cp "$out" "$first"

# Started again, without the page extension: the scheme road and base64 replies.
bundle "$work/restart.js" restart
export LQ_WEBVIEW_NO_PAGE_EXTENSION=1
"$app" --camera full --user-script "$work/restart.js" --shot-dir "$artifacts" >"$out" 2>"$errors" &
pid=$!
drive
grep -q '^\[test\] step restart ok$' "$out" && grep -q '^\[test\] step roads-restart ok$' "$out" ||
  fail "the restarted window did not check its preferences and roads"
close_and_reap "$x11" "$title" 300
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty after the restart"

sed -n 's/^\[test\] \(.*\)/\1/p' "$first" "$out" | grep -v 'started$'
echo "real window test passed"
