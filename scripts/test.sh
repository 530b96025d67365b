#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suites (also
# under AddressSanitizer+UBSan and ThreadSanitizer where they are cheap), the
# UI's unit tests and its browser tests, plus a short seeded run of every
# fuzz target. Ends with one line
# "N passed, N failed" summing all runners; exits non-zero if anything failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
reports="$root/build/reports"
status=0
# The board and discovery rigs fail here instead of skipping when they cannot
# get their namespaces.
export LQ_REQUIRE_PRIVILEGED_RIGS=1

step() { echo "== $*"; }
run() { "$@" || { echo "[test] failed: $*"; status=1; }; }

step install
bash scripts/install.sh || { echo "0 passed, 1 failed"; exit 1; }
rm -rf "$reports" && mkdir -p "$reports"

# The compiler cache's counters before this run, so the summary can show the
# hit rate of this run alone (the cache itself is never wiped).
ccache_counts() {  # prints "hits misses"
  command -v ccache >/dev/null 2>&1 || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 ~ /^(direct|preprocessed)_cache_hit$/ { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { printf "%d %d\n", h, m }'
}
read -r ccache_hits0 ccache_misses0 < <(ccache_counts)

ctest_of() {  # preset, report name, ctest arguments...
  local preset=$1 report=$2; shift 2
  ctest --test-dir "build/$preset" --output-on-failure --no-tests=error \
    --output-junit "$reports/$report.xml" "$@"
}

# The interface's unit and browser tests. The default build already ran the
# interface's build (type check and bundle) when it made the embedded assets;
# it is repeated only if a file under ui/ changed since.
ui_built_by_default() {
  local stamp=build/default/app/linux_webview/ui-dist.stamp
  [ -f "$stamp" ] && [ -d ui/dist ] &&
    [ -z "$(find ui \( -path ui/node_modules -o -path ui/dist \) -prune -o -type f -newer "$stamp" -print -quit)" ]
}
ui_tests() {
  step "ui"
  if ui_built_by_default || bash scripts/build-ui.sh; then
    (cd ui && npx vitest run --reporter=default --reporter=junit --outputFile.junit="$reports/vitest.xml") ||
      { echo "[test] failed: ui tests"; return 1; }
  else
    echo "[test] ui build failed"; return 1
  fi
}

# Work that runs beside a build's tests, its output shown after theirs:
# "realtime", the cases labelled realtime, which mostly wait on simulated
# hardware's real timings (an arm's travel), instead of holding one of the
# -j slots while the cores idle (the ctest arguments leave them out); "ui",
# the interface's tests, beside the sanitizer suites, which wait on their
# simulated hardware for half their time.
start_beside() {  # preset, what
  case $2 in
    realtime) ctest_of "$1" "ctest-$1-realtime" -L realtime -LE manual -j "$((jobs > 3 ? jobs : 3))" ;;
    ui) ui_tests ;;
  esac >"$reports/beside-$1.log" 2>&1 &
  side=$!
}
finish_beside() {  # preset, what
  local failed=0
  wait "$side" || failed=1
  [ "$2" = realtime ] && step "ctest ($1, realtime)"
  cat "$reports/beside-$1.log"
  [ $failed = 0 ] || { echo "[test] failed: $2 (beside $1)"; status=1; }
}

# The next preset's build compiles beside this one's tests, in the idle
# scheduling class: the tests wait on simulated hardware for a fifth to a
# third of their time, and the compiler takes what they leave idle, giving
# way at once whenever a test wakes. Its output is shown when its turn comes.
configure_and_build() {  # preset, build target, what runs the build (may be nothing)...
  local preset=$1 target=$2; shift 2
  cmake --preset "$preset" >"$reports/configure-$preset.log" 2>&1 &&
    "$@" cmake --build --preset "$preset" -j "$jobs" --target "$target"
}
start_next_build() {  # preset, build target
  configure_and_build "$1" "$2" idle_class >"$reports/build-$1.log" 2>&1 &
  early_preset=$1 early_build=$!
}
# shellcheck disable=SC2317 # run by configure_and_build through "$@"
idle_class() {  # command...: SCHED_IDLE where chrt has it, else the lowest nice
  if chrt --idle 0 true 2>/dev/null; then nice -n 19 chrt --idle 0 "$@"; else nice -n 19 "$@"; fi
}
# The early build's turn has come: it and everything it started leave the
# idle class. On a machine busy with other work an idle-class compiler gets
# nothing at all, and the whole run would wait on it.
leave_idle_class() {  # pid: parents first, so what ninja starts next inherits
  local pid=$1 child
  chrt --other -p 0 "$pid" 2>/dev/null
  renice -n 0 -p "$pid" >/dev/null 2>&1
  for child in $(pgrep -P "$pid"); do leave_idle_class "$child"; done
}
build_preset() {  # preset, build target
  if [ "${early_preset:-}" = "$1" ]; then
    local built=0
    leave_idle_class "$early_build"
    wait "$early_build" || built=1
    early_preset=""
    cat "$reports/build-$1.log"
    return $built
  fi
  configure_and_build "$1" "$2"
}

# next_build (optional): "preset target" to build beside this one's tests.
build_and_test() {  # preset, build target, "realtime", "ui" or "-", ctest arguments...
  local preset=$1 target=$2 beside=$3 side="" next=${next_build:-}; shift 3
  step "build ($preset)"
  if build_preset "$preset" "$target"; then
    step "ctest ($preset)"
    # ASan suites run whole and report their cases here; an old report must
    # not stand in for a program that dies before writing its own.
    rm -rf "build/$preset/case-reports"
    # shellcheck disable=SC2086 # two words: preset and target
    [ -z "$next" ] || start_next_build $next
    [ "$beside" = - ] || start_beside "$preset" "$beside"
    run ctest_of "$preset" "ctest-$preset" -j "$jobs" "$@"
    [ -z "$side" ] || finish_beside "$preset" "$beside"
  else
    cat "$reports/configure-$preset.log" | tail -20
    echo "[test] build failed: $preset"; status=1
    # What was to run beside the tests still runs.
    if [ "$beside" = ui ]; then ui_tests || status=1; fi
  fi
}

next_build="asan lq_sanitized_tests" build_and_test default all realtime -LE 'manual|realtime'
# Sanitizer runs build and run only the suites that opted in (lq_add_test SANITIZE).
next_build="tsan lq_sanitized_tests" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test asan lq_sanitized_tests ui
next_build="fuzz lq_fuzzers" TSAN_OPTIONS=halt_on_error=1 build_and_test tsan lq_sanitized_tests -
# Every libFuzzer target (clang), each run briefly from its seeds.
build_and_test fuzz lq_fuzzers - -L fuzz

step summary
read -r ccache_hits1 ccache_misses1 < <(ccache_counts)
awk -v h=$((ccache_hits1 - ccache_hits0)) -v m=$((ccache_misses1 - ccache_misses0)) 'BEGIN {
  t = h + m; printf "[ccache] this run: %d hits, %d misses (%.1f%% hit rate)\n", h, m, t ? 100 * h / t : 0 }'
node scripts/summarize-junit.mjs "$reports"/ctest-default.xml "$reports"/ctest-default-realtime.xml \
  --programs build/asan/case-reports "$reports"/ctest-asan.xml \
  "$reports"/ctest-tsan.xml \
  "$reports"/ctest-fuzz.xml "$reports"/vitest.xml || status=1
exit $status
