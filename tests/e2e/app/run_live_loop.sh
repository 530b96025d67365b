#!/usr/bin/env bash
# The live loop end to end: lumiquart-tool-sim with the 1280x800 camera, a
# fresh HOME and XDG_DATA_HOME, and live_loop.js injected into the page, which
# runs the page's loops through the real bridge for 10 s per road. Checks every
# road's tallies, keeps a screenshot, optionally unplugs and plugs the camera,
# closes the window the way a window manager does and checks the exit status
# and the simulator's leak report. Prints the renders per second of each road
# beside the backend's count, the machine's load and its cores; never asserts
# a rate.
#   run_live_loop.sh <lumiquart-tool-sim> <lq-x11> <shared-memory|no-extension> <artifact dir>
# shared-memory: the byte-reply commands over shared memory, then the unplug
#   and plug; no-extension: without the page extension, the byte-reply
#   commands (base64), then the kvzframe URLs.
set -euo pipefail
app=$1
x11=$2
mode=$3
artifacts=$4
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir live-loop
e2e_program_output "$app"
mkdir -p "$artifacts"

case "$mode" in
  shared-memory) config='{roads: ["command"], unplug: true, seconds: 10}'; roads="shared-memory" ;;
  no-extension) config='{roads: ["command", "scheme"], unplug: false, seconds: 10}'; roads="base64 scheme"
                export LQ_WEBVIEW_NO_PAGE_EXTENSION=1 ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
{
  echo "(() => { const CONFIG = $config;"
  cat "$(dirname "$0")/live_loop.js"
  echo "})();"
} >"$work/script.js"

e2e_fresh_home
"$app" --camera full --user-script "$work/script.js" >"$out" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 600 grep -q '^\[test\] measured$' "$out" || fail "the page's loops did not finish"
"$x11" shot "$title" "$artifacts/live-loop-$mode.png" || fail "no screenshot"
wait_until 600 grep -q '^\[test\] script done$' "$out" || fail "the page script did not finish"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"

# field <road> <key>: the value of key=value on the road's lines.
field() { sed -n "s/^\[test\] road $1 .*\b$2=\([^ ]*\).*/\1/p" "$out" | head -n 1; }
for road in $roads; do
  grep -q "^\[test\] road $road seconds=" "$out" || fail "no tallies for the $road road"
  for key in renders backend frameSets emitted; do
    value=$(field "$road" "$key")
    [ "${value:-0}" -gt 0 ] || fail "$road road: $key is ${value:-missing}"
  done
  jpegs=$(field "$road" jpegs)
  [ "${jpegs%,*}" -gt 0 ] && [ "${jpegs#*,}" -gt 0 ] || fail "$road road: infrared JPEGs decoded $jpegs"
  # On a loaded machine a frame set is often replaced before its cloud is
  # asked for; those are counted apart, every cloud that came must decode.
  [ $(($(field "$road" clouds) + $(field "$road" cloudsReplaced))) -gt 0 ] || fail "$road road: no point cloud asked for"
  [ "$(field "$road" failures)" = 0 ] || fail "$road road: a fetched payload did not decode"
  # Frame sets dropped on overflow are printed with the road's statistics,
  # not checked: the acquisition thread falls behind only when the machine
  # starves it, which says how fast the machine is, not whether the road works.
  [ "$(field "$road" workerError)" = null ] || fail "$road road: the worker failed"
  box=$(field "$road" box)
  [ -n "$box" ] && [ "$box" != "$(field "$road" background)" ] || fail "$road road: the box and the background look alike"
done
if [ "$mode" = shared-memory ]; then
  # The assembled page watches the device epoch once a second and refreshes
  # on its own; when it wins the race the session is already stopped and the
  # polls say so, otherwise the session's worker must have seen the loss.
  before=$(grep '^\[test\] unplugged before refresh ' "$out")
  if ! grep -qv 'workerError=\(null\|undefined\)$' <<<"$before"; then
    grep -qF 'errors=[poll_live_frame_set LIVE_SESSION_NOT_STARTED ; poll_live_stream_frames LIVE_SESSION_NOT_STARTED]' <<<"$before" ||
      fail "the session's worker did not report the lost camera"
  fi
  grep -q '^\[test\] unplugged poll errors=\[poll_live_frame_set LIVE_SESSION_NOT_STARTED ; poll_live_stream_frames LIVE_SESSION_NOT_STARTED\]$' "$out" ||
    fail "the polls did not fail after the refresh"
  grep -q '^\[test\] unplugged devices=\[\]$' "$out" || fail "the inventory still lists the unplugged camera"
  grep -q '^\[test\] plugged devices=\[KVZ0123456789ABCDEF\]$' "$out" || fail "the camera did not come back"
  grep -q '^\[test\] plugged session frameSets=[1-9][0-9]* renders=[1-9][0-9]* failures=0 ' "$out" ||
    fail "the new session did not stream"
fi
grep -q '^CONSOLE .*ERROR' "$out" && fail "the page logged an error"

close_and_reap "$x11" "$title" 300
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
sed -n 's/^\[test\] \(road .* seconds=.*\)/\1/p; s/^\[test\] \(\(un\)\{0,1\}plugged .*\)/\1/p' "$out"
echo "machine: $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "live loop test passed ($mode)"
