# Sourced by the whole-program test scripts under Xvfb.

# e2e_workdir <name>: a fresh temporary $work with home/, data/ and cwd/,
# removed at exit together with the process in $pid, if it still runs.
e2e_workdir() {
  work=$(mktemp -d "/tmp/lq-$1-XXXXXX")
  pid=
  trap 'if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/data" "$work/cwd"
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# close_and_reap <lq-x11> <title> <tenths>: closes the window as a window
# manager would and waits that long for $pid to end with status 0; calls the
# script's fail otherwise.
close_and_reap() {
  "$1" close "$2" || fail "cannot ask the window to close"
  wait_until "$3" eval '! kill -0 "$pid" 2>/dev/null' ||
    fail "the process did not end after the window closed"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || fail "exit status $status"
}

# e2e_program_output <program>: $out and $errors under $work for the
# program's standard output and error, and fail, which names the failure,
# prints both and exits 1.
e2e_program_output() {
  e2e_program=$1
  out="$work/stdout.txt"
  errors="$work/stderr.txt"
  fail() {
    echo "FAIL: $*"
    echo "--- stdout of $e2e_program"
    cat "$out" || true
    echo "--- stderr of $e2e_program"
    cat "$errors" || true
    exit 1
  }
}

# e2e_fresh_home: no station configuration or harness from the caller's
# environment, HOME and XDG_DATA_HOME under $work, and $work/cwd as the
# working directory.
e2e_fresh_home() {
  unset VORLIX_STATION_CONFIG VORLIX_PELVARON_AUTORUN
  export HOME="$work/home"
  export XDG_DATA_HOME="$work/data"
  cd "$work/cwd"
}

# e2e_station_template <file>: the smallest station configuration the real
# station opens, for the test executable's --arm-config (it fills the port).
e2e_station_template() {
  cat >"$1" <<'TOML'
[robot]
port = "{{ARM_PORT}}"
park_counts = [2048, 2048, 2048, 2048, 2048, 2048]
joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095]]
move_speed = 300

[[movements]]
name = "near"
center = [2048, 2048, 2048, 2048, 2048, 2048]

[calibration]
pattern = "8x6"
spacing_mm = 25.0
min_pairs = 8
min_pitch_px = 12.0
expect_baseline_mm = 50.0
baseline_tolerance_mm = 2.0
TOML
}

# e2e_ends_with <code> <tenths>: $pid ends by itself within that many tenths
# of a second with that exit status; calls the script's fail otherwise.
e2e_ends_with() {
  wait_until "$2" eval '! kill -0 "$pid" 2>/dev/null' || fail "the process did not end by itself"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = "$1" ] || fail "exit status $status, expected $1"
}

# e2e_expect_line <line>: $out holds exactly that line.
e2e_expect_line() {
  grep -qxF "$1" "$out" || fail "expected the line: $1"
}

# e2e_skip_beside_one_usb_serial_port: ends the script with a SKIP line on a
# machine with exactly one ttyACM/ttyUSB entry, which the station prefers to
# the configured (simulated) port.
e2e_skip_beside_one_usb_serial_port() {
  local candidates
  candidates=$(find /sys/class/tty -maxdepth 1 \( -name 'ttyACM*' -o -name 'ttyUSB*' \) 2>/dev/null | wc -l)
  if [ "$candidates" = 1 ]; then
    echo "SKIP: this machine has exactly one ttyACM/ttyUSB entry, which the station would choose over the simulated arm"
    exit 0
  fi
}
