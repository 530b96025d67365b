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

build_and_test() {  # preset, build target, ctest arguments...
  local preset=$1 target=$2; shift 2
  step "build ($preset)"
  if cmake --preset "$preset" >"$reports/configure-$preset.log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" --target "$target"; then
    step "ctest ($preset)"
    run ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --no-tests=error \
        --output-junit "$reports/ctest-$preset.xml" "$@"
  else
    cat "$reports/configure-$preset.log" | tail -20
    echo "[test] build failed: $preset"; status=1
  fi
}

build_and_test default all -LE manual
# Sanitizer runs build and run only the suites that opted in (lq_add_test SANITIZE).
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build_and_test asan lq_sanitized_tests
TSAN_OPTIONS=halt_on_error=1 build_and_test tsan lq_sanitized_tests
# Every libFuzzer target (clang), each run briefly from its seeds.
build_and_test fuzz lq_fuzzers -L fuzz

# The default build already ran the interface's build (type check and bundle)
# when it made the embedded assets; it is repeated only if a file under ui/
# changed since.
ui_built_by_default() {
  local stamp=build/default/app/linux_webview/ui-dist.stamp
  [ -f "$stamp" ] && [ -d ui/dist ] &&
    [ -z "$(find ui \( -path ui/node_modules -o -path ui/dist \) -prune -o -type f -newer "$stamp" -print -quit)" ]
}

step "ui"
if ui_built_by_default || (cd ui && npm run --silent build); then
  run bash -c "cd ui && npx vitest run --reporter=default --reporter=junit --outputFile.junit='$reports/vitest.xml'"
else
  echo "[test] ui build failed"; status=1
fi

step summary
read -r ccache_hits1 ccache_misses1 < <(ccache_counts)
awk -v h=$((ccache_hits1 - ccache_hits0)) -v m=$((ccache_misses1 - ccache_misses0)) 'BEGIN {
  t = h + m; printf "[ccache] this run: %d hits, %d misses (%.1f%% hit rate)\n", h, m, t ? 100 * h / t : 0 }'
node scripts/summarize-junit.mjs "$reports"/ctest-default.xml "$reports"/ctest-asan.xml \
  "$reports"/ctest-tsan.xml "$reports"/ctest-fuzz.xml "$reports"/vitest.xml || status=1
exit $status
