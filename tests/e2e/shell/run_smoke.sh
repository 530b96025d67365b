#!/usr/bin/env bash
# Starts lumiquart-tool with a fresh HOME, XDG_DATA_HOME and working
# directory (no camera, no station configuration), checks its start-up lines
# and webview.log, kills its web process, takes a screenshot and closes the
# window the way a window manager does.
#   run_smoke.sh <lumiquart-tool> <lq-x11> <artifact dir>
set -euo pipefail
app=$1
x11=$2
artifacts=$3
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir shell-smoke
mkdir -p "$artifacts"
errors="$work/stderr.txt"

fail() {
  echo "FAIL: $*"
  echo "--- stderr of $app"
  cat "$errors" || true
  echo "--- webview.log"
  cat "$log" 2>/dev/null || true
  exit 1
}

for variable in WEBKIT_SKIA_ENABLE_CPU_RENDERING WEBKIT_DISABLE_COMPOSITING_MODE WEBKIT_DISABLE_DMABUF_RENDERER \
                WEBKIT_DMABUF_RENDERER_FORCE_SHM WEBKIT_FORCE_COMPOSITING_MODE WEBKIT_FORCE_DMABUF_RENDERER \
                VORLIX_STATION_CONFIG; do
  unset "$variable"
done
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
unset VORLIX_PELVARON_AUTORUN
log="$XDG_DATA_HOME/com.vorlix.pelvaron/logs/webview.log"

cd "$work/cwd"
"$app" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 100 grep -q " window=main; " "$log" || fail "no per-window line in webview.log"

# The first line on standard error, its canvas flag computed from the runtime's version.
first=$(head -n 1 "$errors")
pattern='^\[webview\] WebKitGTK ([0-9]+)\.([0-9]+)\.([0-9]+); CPU canvas compatibility=(true|false); explicit rendering configuration=false$'
[[ "$first" =~ $pattern ]] || fail "unexpected first line: $first"
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}
micro=${BASH_REMATCH[3]}
expected_canvas=false
if [ "$major" = 2 ] && [ "$minor" = 50 ]; then expected_canvas=true; fi
[ "${BASH_REMATCH[4]}" = "$expected_canvas" ] || fail "CPU canvas flag ${BASH_REMATCH[4]} for WebKitGTK $major.$minor"

grep -q '^\[station\] real station source unavailable: \[station_config\] ' "$errors" ||
  fail "no station-source line"

# webview.log: the start line first, then the main window's line.
line1=$(sed -n 1p "$log")
line2=$(sed -n 2p "$log")
[[ "$line1" == *" START pid=$pid; WebKitGTK=$major.$minor.$micro; cpu_canvas=$expected_canvas" ]] ||
  fail "unexpected first webview.log line: $line1"
[[ "$line1" =~ ^\[webview\]\ [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\+00:00\  ]] || fail "unexpected time stamp: $line1"
if [ "$expected_canvas" = true ]; then
  [[ "$line2" == *" window=main; canvas_gpu=Some(false); webgl="*"; compositing="* ]] ||
    fail "unexpected second webview.log line: $line2"
else
  [[ "$line2" == *" window=main; canvas_gpu="* ]] || fail "unexpected second webview.log line: $line2"
fi

# Let the page draw, then keep what the window shows.
sleep 3
"$x11" shot "$title" "$artifacts/shell-window.png" || fail "no screenshot"
[ "$(head -c 8 "$artifacts/shell-window.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
  fail "the screenshot is not a PNG"

# Kill the web content process (a descendant of ours) and see it recorded.
descendants() {
  local parent=$1 child
  for child in $(ps -o pid= --ppid "$parent"); do
    echo "$child"
    descendants "$child"
  done
}
web=
for candidate in $(descendants "$pid"); do
  if [ "$(cat "/proc/$candidate/comm" 2>/dev/null)" = "WebKitWebProces" ]; then web=$candidate; fi
done
[ -n "$web" ] || fail "no web process under $pid"
kill -9 "$web"
wait_until 100 grep -q " WEBVIEW_PROCESS_TERMINATED window=main; reason=Crashed; " "$log" ||
  fail "the crash of the web process was not recorded"
[ "$(grep -c WEBVIEW_PROCESS_TERMINATED "$log")" = 1 ] || fail "the crash was recorded more than once"

# Close as a window manager would; the process ends with status 0.
close_and_reap "$x11" "$title" 200
echo "shell smoke test passed (WebKitGTK $major.$minor.$micro, CPU canvas compatibility=$expected_canvas)"
