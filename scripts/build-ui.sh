#!/usr/bin/env bash
# Builds the web interface into ui/dist (`npm run build`: the type check and
# the bundle). Each build is also kept in the user's cache under a digest of
# everything it was made from (the files of ui/ outside node_modules, with the
# lock file, and Node's version), so another clone of the same sources, as CI
# makes for every run, unpacks it instead of building again.
set -euo pipefail
ui=$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)
cache=${LQ_UI_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumiquart-tool/ui-dist}
kept=8
cd "$ui"

key=$({
  node --version
  find . \( -path ./node_modules -o -path ./dist -o -path ./dist.unpacking -o -path ./test-results \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum
} | sha256sum | cut -c1-32)
entry="$cache/$key.tar"

if [ -f "$entry" ]; then
  rm -rf dist.unpacking && mkdir dist.unpacking
  if tar -xmf "$entry" -C dist.unpacking; then
    rm -rf dist && mv dist.unpacking dist
    touch "$entry"
    echo "[ui] unpacked the earlier build of these sources ($entry)"
    exit 0
  fi
  echo "[ui] cannot unpack $entry; building"
  rm -rf dist.unpacking "$entry"
fi

npm run build --silent

# A cache that cannot be written costs only the next build's time.
if mkdir -p "$cache" && part=$(mktemp "$cache/.$key.XXXXXX"); then
  if tar -cf "$part" -C dist . && mv "$part" "$entry"; then
    ls -t "$cache"/*.tar | tail -n +$((kept + 1)) | xargs -r rm -f
  else
    rm -f "$part"
  fi
fi
