#!/usr/bin/env bash
# The real-window benchmark: lumiquart-tool-sim with the 1280x800 camera
# under its own display, driven by bench_page.js, three processes in turn:
#   shared-memory  the page extension loaded (byte replies over shared memory)
#   scheme         LQ_WEBVIEW_NO_PAGE_EXTENSION=1: the page takes kvzframe URLs
#   base64         LQ_WEBVIEW_NO_PAGE_EXTENSION=1, the byte-reply command driven
#                  through the bridge (the page itself never takes this road)
# Prints start-up (process start -> window mapped -> bootstrap painted ->
# first depth frame painted), rates per pane, and the road's own ceiling (a
# bare loop of the depth path in the same window) with the machine's cores
# and load; asserts nothing.
#   run.sh <lumiquart-tool-sim> <lq-x11> [seconds per measure, 20]
# Needs a display: real_window_bench in the build tree runs it under xvfb-run.
# Pinned to two cores: taskset -c 0,1 real_window_bench [seconds]
# One road only: REAL_WINDOW_BENCH_MODES="scheme" real_window_bench [seconds]
# Some lines only: REAL_WINDOW_BENCH_LINES="fourPanesCloudCap15" real_window_bench [seconds]
# The X server's default allocator (a page fault per 4 KiB of window on every
# frame shown): LQ_XVFB_PLAIN_ALLOCATOR=1 real_window_bench [seconds]
set -euo pipefail
app=$1
x11=$2
seconds=${3:-20}
lines=null
if [ -n "${REAL_WINDOW_BENCH_LINES:-}" ]; then lines="$(printf '"%s",' ${REAL_WINDOW_BENCH_LINES})"; lines="[${lines%,}]"; fi
title="Lumiquart Tool"

source "$(dirname "$0")/../../../tests/e2e/common.sh"
e2e_workdir real-window-bench
e2e_program_output "$app"
here=$(cd "$(dirname "$0")" && pwd)
now_ms() { date +%s%3N; }

run_mode() {
  local mode=$1
  {
    echo "(() => { const CONFIG = {mode: \"$mode\", seconds: $seconds, lines: ${lines}};"
    cat "$here/../../common/page_helpers.js" "$here/bench_page.js"
    echo "})();"
  } >"$work/script.js"
  echo "load       $(printf '%-13s' "$mode") $(cut -d ' ' -f 1-3 /proc/loadavg) at the start, $(nproc) of $(nproc --all) cores"
  rm -rf "$work/home" "$work/data"
  mkdir -p "$work/home" "$work/data"
  e2e_fresh_home
  if [ "$mode" = shared-memory ]; then unset LQ_WEBVIEW_NO_PAGE_EXTENSION; else export LQ_WEBVIEW_NO_PAGE_EXTENSION=1; fi
  started=$(now_ms)
  "$app" --camera full --user-script "$work/script.js" >"$out" 2>"$errors" &
  pid=$!
  "$x11" wait "$title" 60 || fail "the window did not appear"
  mapped=$(now_ms)
  wait_until $(((seconds * 5 + 120) * 10)) grep -q '^\[test\] bench \(done\|failed\)' "$out" || fail "$mode: the page script did not finish"
  grep -q '^\[test\] bench failed' "$out" && fail "$mode: the page script failed"
  close_and_reap "$x11" "$title" 300
  line=$(sed -n 's/^\[test\] bench startup //p' "$out")
  if [ -n "$line" ]; then
    ran=$(sed -n 's/.*scriptRan=\([0-9]*\).*/\1/p' <<<"$line")
    bootstrap=$(sed -n 's/.*bootstrapPainted=\([0-9]*\).*/\1/p' <<<"$line")
    depth=$(sed -n 's/.*depthPainted=\([0-9]*\).*/\1/p' <<<"$line")
    road=$(sed -n 's/.*road=\([a-z-]*\).*/\1/p' <<<"$line")
    printf 'start-up   %-13s window mapped %5d ms  page loaded %5d ms  bootstrap painted %5d ms  first depth frame painted %5d ms  (road %s; goal: under 2000 ms, 3000 ms pinned to two cores)\n' \
      "$mode" $((mapped - started)) $((ran - started)) $((bootstrap - started)) $((depth - started)) "$road"
  fi
  sed -n 's/^\[test\] bench \(depth\|infrared\|fourPanesCloudCap15\|base64\|ceiling\|ceilingUndrawn\) /\1 /p' "$out" | while read -r name rest; do
    printf 'rates      %-13s %-20s %s\n' "$mode" "$name" "$rest"
  done
}

echo "real window, 1280x800 camera at 30 fps; r = depth renders drawn, p = pictures drawn, per second and pane"
for mode in ${REAL_WINDOW_BENCH_MODES:-shared-memory scheme base64}; do run_mode "$mode"; done
echo "goal: 30 depth renders/s in the pseudo-colour pane on the shared-memory road (the camera's rate), at least 0.9 x the ceiling line (0.8 x pinned to two cores); the scheme road is the baseline"
echo "machine: $(nproc) of $(nproc --all) cores for this run, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
# Whether the X server kept the memory it frees (tools/x11/xvfb/lq-xvfb-run),
# read from the server's own environment.
server=$(pgrep -nf "Xvfb $DISPLAY( |\$)" || true)
if [ -n "$server" ] && tr '\0' '\n' <"/proc/$server/environ" 2>/dev/null | grep -q '^GLIBC_TUNABLES=.*mmap_threshold'; then
  allocator="an allocator that keeps the memory it frees"
else
  allocator="glibc's default allocator"
fi
echo "display: Xvfb on $DISPLAY with $allocator"
