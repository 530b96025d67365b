#!/usr/bin/env bash
# Bundles the preview benchmark with the UI's esbuild and runs it with Node;
# needs the C++ tree built (the recording rig). The page's own player runs
# from ui/dist, so dist is built from the current sources first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$root/scripts/build-ui.sh" >/dev/null
out="$root/ui/node_modules/.cache/lq-bench"
mkdir -p "$out"
# The browser rig finds ui/ and dist/ from its own module's URL; the bundle keeps that URL.
(cd "$root/ui" && npx esbuild ../bench/ui/mcap_preview_bench.ts --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/mcap_preview_bench.mjs" --log-level=warning \
  --define:import.meta.url="\"file://$root/ui/tests/browser/paths.ts\"")
LQ_BENCH_DIR="$root/bench/ui" LQ_RECORDING_RIG="${LQ_RECORDING_RIG:-$root/build/default/tools/recording_rig/lq-recording-rig}" \
  node "$out/mcap_preview_bench.mjs"
