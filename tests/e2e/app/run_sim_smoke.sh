#!/usr/bin/env bash
# Starts lumiquart-tool-sim with a fresh HOME and XDG_DATA_HOME (with the
# default camera also the simulated arm, its port filled into a station
# configuration template, and the real station must open on it) and a user script that asks for the
# station status and the bootstrap through the bridge, reports the
# cameras, unplugs the camera (test command) and reports what a refresh then
# lists. Keeps a screenshot, closes the window the way a window manager does
# and checks the exit status and the simulator's leak report.
#   run_sim_smoke.sh <lumiquart-tool-sim> <lq-x11> <default|full|none> <artifact dir>
set -euo pipefail
app=$1
x11=$2
camera=$3
artifacts=$4
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir sim-smoke
mkdir -p "$artifacts"
out="$work/stdout.txt"
errors="$work/stderr.txt"

fail() {
  echo "FAIL: $*"
  echo "--- stdout of $app"
  cat "$out" || true
  echo "--- stderr of $app"
  cat "$errors" || true
  exit 1
}

cat > "$work/script.js" <<'SCRIPT'
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  try {
    const station = await lq.invoke("station_status");
    await report("station source=" + station.source);
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    await report("bootstrap devices=[" + boot.devices.map((d) => d.serial).join(",") + "]");
    const sizes = boot.profiles.filter((p) => p.intrinsics).map((p) => p.intrinsics.width + "x" + p.intrinsics.height);
    await report("calibrated sizes=[" + [...new Set(sizes)].join(",") + "]");
    if (boot.devices.length > 0) {
      await lq.invoke("test_unplug_camera");
      const after = await lq.invoke("refresh_devices");
      await report("after unplug devices=[" + after.map((d) => d.serial).join(",") + "]");
    }
    await report("script done");
  } catch (error) {
    await report("script failed: " + JSON.stringify(error));
  }
})();
SCRIPT

unset VORLIX_STATION_CONFIG VORLIX_PELVARON_AUTORUN
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
cd "$work/cwd"
arm=()
if [ "$camera" = default ]; then
  e2e_station_template "$work/station.toml"
  arm=(--arm-config "$work/station.toml")
fi
"$app" --camera "$camera" --user-script "$work/script.js" "${arm[@]}" >"$out" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 300 grep -q '^\[test\] script done$' "$out" || fail "the page script did not finish"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"
if [ "$camera" = default ]; then
  port=$(sed -n 's/^\[sim\] arm on //p' "$out")
  [ -c "$port" ] || fail "the arm's terminal $port is not there"
  grep -qx "port = \"$port\"" "$work/station.toml.filled" || fail "the configuration does not name the arm's port"
  # The real station opened on the arm's terminal, not the stand-in.
  grep -q '^\[test\] station source=station$' "$out" || fail "the station did not open on the arm's terminal"
fi
if [ "$camera" != none ]; then
  grep -q '^\[test\] bootstrap devices=\[KVZ0123456789ABCDEF\]$' "$out" || fail "the bootstrap did not list the camera"
  grep -q '^\[test\] after unplug devices=\[\]$' "$out" || fail "the refresh still lists the unplugged camera"
  size=640x400
  [ "$camera" = full ] && size=1280x800
  grep -q "^\[test\] calibrated sizes=\[$size\]$" "$out" || fail "the camera is not calibrated at $size only"
else
  grep -q '^\[test\] bootstrap devices=\[\]$' "$out" || fail "the bootstrap listed a camera"
fi

sleep 2
"$x11" shot "$title" "$artifacts/sim-$camera-camera.png" || fail "no screenshot"

close_and_reap "$x11" "$title" 300
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
echo "simulated-camera smoke test passed ($camera camera)"
