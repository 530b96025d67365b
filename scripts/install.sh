#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a state where the application and every
# test build and run. Idempotent: a machine that already has everything only
# pays for a dpkg query and an `npm ci` that finds node_modules current.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

mapfile -t wanted < <(grep -hv '^\s*\(#\|$\)' "$root"/scripts/apt-packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# The machine's Node.js may come from elsewhere than Debian; only fall back to
# Debian's when there is none at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "[install] apt packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -qq -o DPkg::Lock::Timeout=300
  # Installing openssh-server must not start a system sshd: the board rigs
  # run their own. A policy-rc.d answering 101 forbids service starts for
  # the length of the install, when the machine has none of its own.
  policy=/usr/sbin/policy-rc.d
  placed_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | sudo_if_needed tee "$policy" >/dev/null
    sudo_if_needed chmod 755 "$policy"
    placed_policy=1
  fi
  install_status=0
  sudo_if_needed apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" \
    || install_status=$?
  [ "$placed_policy" = 1 ] && sudo_if_needed rm -f "$policy"
  [ "$install_status" = 0 ] || exit "$install_status"
fi

# npm projects: the web interface, and the independent readers the C++ tests
# use to check our files.
for project in ui tests/readers; do
  dir="$root/$project"
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "[install] npm ci in $project/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done

# The four builds (default, ASan+UBSan, TSan, fuzz) need about 2 GiB of
# compiler cache; raise a smaller limit, never lower a user's own or clear it.
if command -v ccache >/dev/null 2>&1; then
  want=$((8 * 1024 * 1024 * 1024))
  have=$(ccache -k max_size 2>/dev/null | tr -d ' ' | sed 's/i\?B$//')
  have_bytes=$(numfmt --from=iec "$have" 2>/dev/null || echo 0)
  if [ "$have_bytes" != 0 ] && [ "$have_bytes" -lt "$want" ]; then
    ccache --max-size=8G >/dev/null
  fi
fi
