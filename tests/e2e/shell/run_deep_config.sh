#!/usr/bin/env bash
# Starts lumiquart-tool with VORLIX_STATION_CONFIG naming a 100 KB
# configuration of one key nested 50,000 deep: the program refuses the file
# with its one station-source line and keeps running until its window is
# closed.
#   run_deep_config.sh <lumiquart-tool> <lq-x11>
set -euo pipefail
app=$1
x11=$2
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir shell-deep-config
errors="$work/stderr.txt"

fail() {
  echo "FAIL: $*"
  echo "--- stderr of $app"
  cat "$errors" || true
  exit 1
}

config="$work/station.toml"
{
  printf 'a'
  for _ in $(seq 49999); do printf '.a'; done
  printf ' = 1\n'
} >"$config"

unset VORLIX_PELVARON_AUTORUN
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
export VORLIX_STATION_CONFIG="$config"
cd "$work/cwd"
"$app" 2>"$errors" &
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
for _ in $(seq 100); do
  if grep -q '^\[station\] real station source unavailable: \[station_config\] ' "$errors"; then break; fi
  sleep 0.1
done
grep -q '^\[station\] real station source unavailable: \[station_config\] .*nested more than 64 levels deep' "$errors" ||
  fail "no station-source line refusing the nesting"
kill -0 "$pid" 2>/dev/null || fail "the process ended"

close_and_reap "$x11" "$title" 200
echo "a configuration nested 50,000 deep was refused and the program ran on"
