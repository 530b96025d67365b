#!/usr/bin/env bash
# Starts lumiquart-tool-sim with the default camera and the simulated arm
# (so the real station is the current source) and a page script that asks
# for the station's panes and the chessboard check before, during and after
# a live session: without a session every answer sends the operator to the
# live view; with one the panes are the session's JPEG and a KVZD depth map.
#   run_station_camera.sh <lumiquart-tool-sim> <lq-x11>
set -euo pipefail
app=$1
x11=$2
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir station-camera
e2e_program_output "$app"

cat > "$work/script.js" <<'SCRIPT'
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  const outcome = async (command, args) => {
    try {
      const value = await lq.invoke(command, args);
      if (value instanceof ArrayBuffer) {
        const bytes = new Uint8Array(value);
        const head = Array.from(bytes.slice(0, 4), (b) => b.toString(16).padStart(2, "0")).join("");
        const tail = Array.from(bytes.slice(-2), (b) => b.toString(16).padStart(2, "0")).join("");
        let shape = "";
        if (head === "4b565a44") {
          const view = new DataView(value);
          const width = view.getUint32(4, true), height = view.getUint32(8, true);
          const low = view.getUint16(12, true), high = view.getUint16(14, true);
          shape = ` ${width}x${height} whole=${bytes.length === 17 + 2 * width * height} range=${low < high}`;
        }
        return `bytes ${head}..${tail}${shape}`;
      }
      return "json " + JSON.stringify(value);
    } catch (error) {
      return "reject " + (typeof error === "string" ? error : JSON.stringify(error));
    }
  };
  try {
    await report("source: " + (await lq.invoke("station_status")).source);
    await report("before left: " + (await outcome("station_frame", { pane: "left" })));
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    const serial = boot.devices[0].serial;
    const profile = (stream) =>
      boot.profiles.find((p) => p.deviceSerial === serial && p.streamId === stream && p.width === 640 &&
        p.height === 400 && p.previewSupport && p.previewSupport.supported).profileIndex;
    const sessionId = await lq.invoke("start_live_session", {
      request: { serial, primaryStreamId: 1, primaryProfileIndex: profile(1), leftProfileIndex: profile(2),
                 rightProfileIndex: profile(3) },
    });
    // A loaded machine can take seconds to deliver the session's first
    // frame set: until then the pane rightly answers that it is waiting.
    let left = await outcome("station_frame", { pane: "left.jpg" });
    for (const until = Date.now() + 30000; !left.startsWith("bytes") && Date.now() < until;) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      left = await outcome("station_frame", { pane: "left.jpg" });
    }
    await report("during left: " + left);
    await report("during right: " + (await outcome("station_frame", { pane: "right" })));
    await report("during depth: " + (await outcome("station_frame", { pane: "depth" })));
    const board = await outcome("detect_station_chessboard", { pattern: "8x6" });
    await report("during chessboard: " + board.replace(/"error":"[^"]*"/, '"error":"…"'));
    await lq.invoke("stop_live_session", { sessionId });
    await report("after depth: " + (await outcome("station_frame", { pane: "depth" })));
    await report("script done");
  } catch (error) {
    await report("script failed: " + JSON.stringify(error));
  }
})();
SCRIPT

e2e_fresh_home
e2e_station_template "$work/station.toml"
"$app" --camera default --user-script "$work/script.js" --arm-config "$work/station.toml" >"$out" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 600 grep -q '^\[test\] script done$' "$out" || fail "the page script did not finish"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"
grep '^\[test\]' "$out"

not_running='pelvaron'"'"'s strict frame-set session is not running: open the live view once on the \"Devices\" page(station frames read the same source and never open the camera themselves)'
expect() {
  grep -qxF "[test] $1" "$out" || fail "expected the line: $1"
}
expect "source: station"
expect "before left: reject {\"code\":\"frame_unavailable\",\"error\":\"left eye pane unavailable: $not_running\",\"ok\":false}"
# Whole JPEGs from the eyes (SOI, a marker, ..., EOI), a whole KVZD map of
# the session's depth size with a display range.
for eye in left right; do
  grep -qE "^\[test\] during $eye: bytes ffd8ff[0-9a-f]{2}\.\.ffd9$" "$out" || fail "the $eye pane is not a whole JPEG"
done
grep -qE '^\[test\] during depth: bytes 4b565a44\.\.[0-9a-f]{4} 640x400 whole=true range=true$' "$out" ||
  fail "the depth pane is not a whole KVZD payload"
grep -q '^\[test\] during chessboard: reject {"code":"chessboard_not_found",' "$out" ||
  fail "the simulated scene has no chessboard, yet the check did not say chessboard_not_found"
expect "after depth: reject {\"code\":\"frame_unavailable\",\"error\":\"depth pane unavailable: $not_running\",\"ok\":false}"

close_and_reap "$x11" "$title" 300
echo "station camera commands passed"
