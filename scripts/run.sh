#!/usr/bin/env bash
# Installs what is missing, builds the application and starts Lumiquart Tool.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install.sh
cmake --preset default >/dev/null
# Only what the window needs: the application with the web interface it
# embeds (the build makes ui/dist). The tests and benchmarks come with
# scripts/test.sh.
cmake --build --preset default -j "$(nproc)" --target lumiquart-tool
exec build/default/app/lumiquart-tool
