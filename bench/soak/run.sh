#!/usr/bin/env bash
# The streaming soak: lumiquart-tool-sim with the 1280x800 camera and all four
# panes on (the point cloud included), driven by soak_page.js, left streaming
# for N minutes. Every minute it prints the application process's resident
# size and anonymous memory, its threads and descriptors, the web process's
# resident size, what the panes drew and the machine's load; at the end the
# growth per minute after warm-up. Then it closes the window as a window
# manager does and checks the exit status and the simulator's leak report.
# Asserts nothing about the figures.
#   run.sh <lumiquart-tool-sim> <lq-x11> [minutes, 30] [warm-up minutes, 5]
# Needs a display: soak_bench in the build tree runs it under xvfb-run.
set -euo pipefail
app=$1
x11=$2
minutes=${3:-30}
warmup=${4:-5}
title="Lumiquart Tool"

source "$(dirname "$0")/../../tests/e2e/common.sh"
e2e_workdir soak
e2e_program_output "$app"
here=$(cd "$(dirname "$0")" && pwd)

{
  echo "(() => { const CONFIG = {};"
  cat "$here/../common/page_helpers.js" "$here/soak_page.js"
  echo "})();"
} >"$work/script.js"

e2e_fresh_home
"$app" --camera full --user-script "$work/script.js" >"$out" 2>"$errors" &
pid=$!
"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 1200 grep -q '^\[test\] soak \(streaming\|failed\)' "$out" || fail "the panes did not start streaming"
grep -q '^\[test\] soak failed' "$out" && fail "the page script failed"

kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB$/\1/p" "$2"; }
# The resident size of the web processes WebKit started below the application.
web_rss_mib() {
  ps -e -o pid=,ppid=,rss=,comm= | awk -v root="$pid" '
    { parent[$1] = $2; rss[$1] = $3; name[$1] = $4 }
    END {
      for (p in name) {
        if (name[p] !~ /^WebKitWebProces/) continue
        for (q = parent[p]; q != "" && q > 1; q = parent[q]) if (q == root) { total += rss[p]; break }
      }
      printf "%d", total / 1024
    }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "soak: $minutes minutes, four panes, 1280x800 camera at 30 fps; machine: $(nproc) cores"
printf '%6s %9s %9s %8s %5s %8s  %-18s %s\n' minute rss_MiB anon_MiB threads fds web_MiB load rates
rss_at_warmup=
rss=
for minute in $(seq 0 "$minutes"); do
  [ "$minute" = 0 ] || sleep 60
  kill -0 "$pid" 2>/dev/null || fail "the application ended during the soak"
  rss=$(kib VmRSS "/proc/$pid/status")
  anon=$(kib Anonymous "/proc/$pid/smaps_rollup")
  threads=$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$pid/status")
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  rates=$(sed -n 's/^\[test\] soak rates //p' "$out" | tail -n 1)
  printf '%6d %9s %9s %8s %5s %8s  %-18s %s\n' "$minute" "$(mib "$rss")" "$(mib "$anon")" "$threads" "$fds" "$(web_rss_mib)" "$(cut -d ' ' -f 1-3 /proc/loadavg)" "${rates:--}"
  [ "$minute" = "$warmup" ] && rss_at_warmup=$rss
done
if [ -n "$rss_at_warmup" ] && [ "$minutes" -gt "$warmup" ]; then
  per_minute=$(((rss - rss_at_warmup) / (minutes - warmup)))
  echo "growth after minute $warmup: $(((rss - rss_at_warmup) / 1024)) MiB over $((minutes - warmup)) minutes, $per_minute KiB per minute"
fi
grep -q '^\[test\] soak failed' "$out" && fail "the page script failed"

close_and_reap "$x11" "$title" 600
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
echo "machine: $(nproc) cores, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "soak done"
