#!/usr/bin/env bash
# Renders icon.svg into the files in icons/, which are committed: neither the
# build nor the tests run this. Run it again after changing the drawing.
# Needs Debian's librsvg2-bin (rsvg-convert), icnsutils (png2icns) and
# icoutils (icotool).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in rsvg-convert png2icns icotool; do
  command -v "$tool" >/dev/null || { echo "make-icons: $tool is missing (apt-get install librsvg2-bin icnsutils icoutils)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$here/icon.svg" -o "$2"; }
for size in 16 32 48 128 256 512; do render "$size" "$work/$size.png"; done

out="$here/icons"
mkdir -p "$out"
cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"
png2icns "$out/icon.icns" "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null
icotool --create --output="$out/icon.ico" "$work/16.png" "$work/32.png" "$work/48.png" --raw="$work/256.png"
ls -l "$out"
