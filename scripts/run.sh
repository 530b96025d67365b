#!/usr/bin/env bash
# Installs what is missing, builds, and starts Lumiquart Tool.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install.sh
(cd ui && npm run --silent build)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
app="build/default/app/lumiquart-tool"
if [ -x "$app" ]; then
  exec "$app"
fi
echo "[run] the application window is not built yet; built so far: $(cd build/default && find . -maxdepth 3 -type f -executable -name '*_tests' | sort | tr '\n' ' ')"
