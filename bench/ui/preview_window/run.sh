#!/usr/bin/env bash
# The MCAP preview benchmark in the product's own window (WebKitGTK):
# lumiquart-tool-sim under its own virtual display, page.ts injected (it goes
# to mcap.html and opens a recording written by the product's recorder through
# the test executable's scripted file chooser), the same lines as run.sh in
# Chromium. Memory: the web process's resident size, sampled here while the
# page opens the recording once more. Prints figures, asserts nothing.
#   bash bench/ui/preview_window/run.sh   (LQ_BENCH_FRAME_SETS, LQ_BENCH_ROUNDS, LQ_BENCH_TMP as for run.sh)
# Needs build/default built (lumiquart-tool-sim, lq-x11, lq-recording-rig; the
# application embeds ui/dist as it was when it was built).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${LQ_BUILD_DIR:-$root/build/default}
if [ -z "${DISPLAY:-}" ]; then exec "$root/tools/x11/xvfb/lq-xvfb-run" -a -s "-screen 0 1920x1080x24 -noreset" bash "$0" "$@"; fi
app=$build/tests/e2e/app/lumiquart-tool-sim
x11=$build/tools/x11/lq-x11
rig=${LQ_RECORDING_RIG:-$build/tools/recording_rig/lq-recording-rig}
frame_sets=${LQ_BENCH_FRAME_SETS:-920}
rounds=${LQ_BENCH_ROUNDS:-3}
title="Lumiquart Tool"
load_at_start=$(cut -d ' ' -f 1-3 /proc/loadavg)

source "$root/tests/e2e/common.sh"
e2e_workdir preview-window-bench
# A folder of its own: the recorder refuses to write over a file, even an empty one mktemp made.
if [ -n "${LQ_BENCH_TMP:-}" ]; then place=$(mktemp -d -p "$LQ_BENCH_TMP" lq-preview-window-XXXXXX); else place=$work; fi
recording=$place/bench.mcap
trap 'if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi; rm -rf "$work" "$place"' EXIT
e2e_program_output "$app"

"$rig" --out "$recording" --count "$frame_sets" --depth 1280x800 --ir 1280x800 --fps 30 >/dev/null
size=$(stat -c %s "$recording")
esbuild=(env NODE_PATH="$root/ui/node_modules" npx --prefix "$root/ui" esbuild --bundle --log-level=warning --target=es2022)
(cd "$root/ui" && "${esbuild[@]}" "$here/page.ts" --format=iife --outfile="$work/page.js" \
  --define:CONFIG="{\"recording\":\"$recording\",\"rounds\":$rounds}")
(cd "$root/ui" && "${esbuild[@]}" "$here/report.ts" --platform=node --format=esm --outfile="$work/report.mjs")

e2e_fresh_home
"$app" --camera none --user-script "$work/page.js" >"$out" 2>"$errors" &
pid=$!
"$x11" wait "$title" 60 || fail "the window did not appear"

# The resident size (bytes) of the web processes among the application's
# descendants (WebKit may start them through its sandbox).
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
rss() {
  local total=0 process kb
  for process in $(descendants "$pid"); do
    grep -q WebKitWebProcess "/proc/$process/cmdline" 2>/dev/null || continue
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$process/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0} * 1024))
  done
  echo "$total"
}
wait_until 6000 grep -q '^\[test\] bench memory start' "$out" || fail "the page did not reach the memory round"
before=$(rss)
peak=$before
while ! grep -q '^\[test\] bench memory end' "$out"; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  kill -0 "$pid" 2>/dev/null || fail "the application ended"
  sleep 0.05
done
wait_until $((frame_sets * 30 + 12000)) grep -q '^\[test\] bench \(done\|failed\)' "$out" || fail "the page did not finish"
grep -q '^\[test\] bench failed' "$out" && fail "the page failed: $(grep '^\[test\] bench failed' "$out")"
figures=$(sed -n 's/^\[test\] bench figures //p' "$out")
close_and_reap "$x11" "$title" 300
node "$work/report.mjs" "$figures" "$frame_sets" "$size" "$before" "$peak" \
  "$(nproc) cores, load at start $load_at_start, at end $(cut -d ' ' -f 1-3 /proc/loadavg)"
