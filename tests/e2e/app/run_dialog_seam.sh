#!/usr/bin/env bash
# The test executable's dialog seam and screenshot command on the product's
# page: dialog_seam.js queues scripted answers, and the page's save dialog
# and an <input type=file> (clicked through the X server) get them, then a
# cancel each; an unscripted dialog is cancelled; the screenshot lands in
# the artifact directory. Closes the window as a window manager does: exit
# status 0 and an empty leak report.
#   run_dialog_seam.sh <lumiquart-tool-sim> <lq-x11> <artifact dir>
set -euo pipefail
app=$1
x11=$2
artifacts=$3
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir dialog-seam
e2e_program_output "$app"
mkdir -p "$artifacts"
rm -f "$artifacts/dialog-seam.png"

printf 'chosen by the script' >"$work/chosen.txt"
{
  echo "(() => { const CONFIG = {file: \"$work/chosen.txt\", saveTo: \"$work/saved.ply\"};"
  cat "$(dirname "$0")/dialog_seam.js"
  echo "})();"
} >"$work/script.js"

e2e_fresh_home
"$app" --camera none --user-script "$work/script.js" --shot-dir "$artifacts" >"$out" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 600 grep -q '^\[test\] script \(done\|failed\)' "$out" || fail "the page script did not finish"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"

expect() { grep -qxF "$1" "$out" || fail "no line: $1"; }
expect "[test] queued 4"
expect "[test] save answered $work/saved.ply"
expect "[test] save cancelled null"
expect "[test] file input change chosen.txt chosen by the script"
expect "[test] file input cancel"
expect "[test] open unscripted null"
expect "[test] bad answers answers must be a list of paths, path lists or nulls"
expect "[test] bad shot name name must be a plain file name"
expect "[test] shot $artifacts/dialog-seam.png"
# What each dialog asked, in order, and how it was answered.
expect '[sim] dialog {"kind":"save","title":"Export","defaultPath":"cloud.ply","multiple":false,"directory":false,"filters":[{"name":"PLY","extensions":["ply"]}],"mimeTypes":[],"answer":["'"$work"'/saved.ply"],"scripted":true}'
expect '[sim] dialog {"kind":"save","title":null,"defaultPath":"again.ply","multiple":false,"directory":false,"filters":[],"mimeTypes":[],"answer":null,"scripted":true}'
[ "$(grep -c '^\[sim\] dialog {"kind":"file-input"' "$out")" = 2 ] || fail "the file input's chooser was not answered twice"
grep -q '^\[sim\] dialog {"kind":"open",.*"answer":null,"scripted":false}$' "$out" || fail "the unscripted dialog was not cancelled"
[ "$(head -c 8 "$artifacts/dialog-seam.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "the screenshot is not a PNG"
# A blank window compresses to a few kilobytes; the drawn page to tens.
[ "$(stat -c %s "$artifacts/dialog-seam.png")" -gt 12000 ] || fail "the screenshot shows no page"
[ ! -e "$work/outside.png" ] && [ ! -e "$(dirname "$artifacts")/outside.png" ] || fail "a screenshot left its directory"
grep -q '^CONSOLE .*ERROR' "$out" && fail "the page logged an error"

close_and_reap "$x11" "$title" 300
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
echo "dialog seam test passed"
