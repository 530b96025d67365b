#!/usr/bin/env bash
# Starts lumiquart-tool-sim on the simulated station rig (LQ_STATION_RIG_DIR):
# the real station opens on the arm's terminal, and once a live session runs
# the station's left pane is a JPEG of the rendered chessboard, which the
# station's own chessboard check finds whole.
#   run_station_rig.sh <lumiquart-tool-sim> <lq-x11>
set -euo pipefail
app=$1
x11=$2
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir station-rig
e2e_program_output "$app"

cat > "$work/script.js" <<'SCRIPT'
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  try {
    await report("source: " + (await lq.invoke("station_status")).source);
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    const serial = boot.devices[0].serial;
    const profile = (stream) =>
      boot.profiles.find((p) => p.deviceSerial === serial && p.streamId === stream && p.width === 640 &&
        p.height === 400 && p.previewSupport && p.previewSupport.supported).profileIndex;
    const sessionId = await lq.invoke("start_live_session", {
      request: { serial, primaryStreamId: 1, primaryProfileIndex: profile(1), leftProfileIndex: profile(2),
                 rightProfileIndex: profile(3) },
    });
    const left = new Uint8Array(await lq.invoke("station_frame", { pane: "left" }));
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    await report("left: " + hex(left.slice(0, 3)) + ".." + hex(left.slice(-2)));
    const board = await lq.invoke("detect_station_chessboard", { pattern: "8x6" });
    await report("chessboard corners: " + board.corners.length);
    await lq.invoke("stop_live_session", { sessionId });
    await report("script done");
  } catch (error) {
    await report("script failed: " + JSON.stringify(error));
  }
})();
SCRIPT

e2e_fresh_home
mkdir -p "$work/rig"
LQ_STATION_RIG_DIR="$work/rig" "$app" --camera default --user-script "$work/script.js" >"$out" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 600 grep -q '^\[test\] script done$' "$out" || fail "the page script did not finish"
grep '^\[test\]' "$out"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"

port=$(sed -n 's/^\[sim\] arm on //p' "$out")
[ -c "$port" ] || fail "the arm's terminal $port is not there"
grep -qx "port = \"$port\"" "$work/rig/station.toml.filled" || fail "the rig's configuration does not name the arm's port"
expect() {
  grep -qxF "[test] $1" "$out" || fail "expected the line: $1"
}
expect "source: station"
expect "left: ffd8ff..ffd9"
expect "chessboard corners: 48"

close_and_reap "$x11" "$title" 300
echo "station rig in the application passed"
