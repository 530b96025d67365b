#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install`, and where
# dpkg-deb is present packs the Debian package and unpacks it into a scratch
# root; starts each installed lumiquart-tool under the virtual display and
# watches it from outside, since the product takes no test options: the
# window has the product's title, the window-manager class the desktop entry
# names and an icon, and the web process has the installed page extension
# mapped (byte replies can travel over shared memory); the package names the
# programs the application runs among its relations; lintian, where it is
# installed, finds no error in the package. The prefix start finds
# the installed theme icon (XDG_DATA_DIRS names the prefix); the package's
# start does not, and shows the embedded one.
#   run_installed.sh <build dir> <lq-x11> <extension dir under the prefix> <artifact dir>
set -euo pipefail
build=$1
x11=$2
extension_dir=$3
artifacts=$4
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir install
e2e_program_output lumiquart-tool
mkdir -p "$artifacts"

# web_process_maps <file>: a WebKit web process has <file> mapped. The path
# lies in this test's scratch tree, so only our program's web process can map
# it; WebKit may start that process inside a sandbox, not as our child.
web_process_maps() {
  local maps
  for maps in /proc/[0-9]*/maps; do
    if grep -qF "$1" "$maps" 2>/dev/null; then
      [[ "$(cat "${maps%/maps}/comm" 2>/dev/null)" == WebKitWebProces* ]] && return 0
    fi
  done
  return 1
}

# relation_names <deb> <field>: the names of the packages a relation field
# of the package lists, one a line, without their versions.
relation_names() {
  dpkg-deb -f "$1" "$2" | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/'
}

# check_installed <root> <prefix inside root> <label>
check_installed() {
  local root=$1 prefix=$2 label=$3
  local exe="$root$prefix/bin/lumiquart-tool"
  local extension="$root$prefix/$extension_dir/liblq_webview_page_extension.so"
  local desktop="$root$prefix/share/applications/lumiquart-tool.desktop"
  local file
  for file in "$exe" "$extension" "$desktop" "$root$prefix/share/metainfo/com.vorlix.pelvaron.metainfo.xml" \
    "$root$prefix/share/icons/hicolor/32x32/apps/lumiquart-tool.png" \
    "$root$prefix/share/icons/hicolor/128x128/apps/lumiquart-tool.png" \
    "$root$prefix/share/icons/hicolor/256x256/apps/lumiquart-tool.png" \
    "$root$prefix/share/icons/hicolor/scalable/apps/lumiquart-tool.svg" \
    "$root$prefix/lib/udev/rules.d/70-lumiquart-r7x2.rules" "$root$prefix/share/man/man1/lumiquart-tool.1.gz" \
    "$root$prefix/share/doc/lumiquart-tool/copyright" "$root$prefix/share/doc/lumiquart-tool/changelog.gz"; do
    [ -f "$file" ] || fail "$label: $file is not installed"
  done
  if find "$root$prefix" -name 'lumiquart-tool-sim*' | grep -q .; then fail "$label: the test-only executable is installed"; fi
  local validation
  validation=$(desktop-file-validate "$desktop") || fail "$label: desktop entry: $validation"
  grep -qxF "Exec=lumiquart-tool" "$desktop" || fail "$label: the desktop entry does not start lumiquart-tool"

  : >"$out"
  : >"$errors"
  "$exe" >"$out" 2>"$errors" &
  pid=$!
  "$x11" wait "$title" 90 || fail "$label: no window titled \"$title\""
  local icon class wm_class
  icon=$(xprop -len 16 -name "$title" _NET_WM_ICON)
  case "$icon" in
    "_NET_WM_ICON(CARDINAL) = "*) ;;
    *) fail "$label: the window has no _NET_WM_ICON: $icon" ;;
  esac
  class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
  # The class is the second string of WM_CLASS; docks match it to the entry.
  wm_class=$(xprop -name "$title" WM_CLASS)
  [[ "$wm_class" == *", \"$class\"" ]] || fail "$label: $wm_class; the desktop entry names the class \"$class\""
  wait_until 300 web_process_maps "$extension" ||
    fail "$label: no web process maps $extension"
  "$x11" shot "$title" "$artifacts/$label.png" || fail "$label: no screenshot"
  close_and_reap "$x11" "$title" 300
  echo "ok $label (${SECONDS}s): window, icon, class \"$class\", web process maps $extension"
}

e2e_fresh_home
cmake --install "$build" --prefix "$work/prefix" >"$work/install.txt" || { cat "$work/install.txt"; fail "cmake --install"; }
XDG_DATA_DIRS="$work/prefix/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" check_installed "" "$work/prefix" prefix

if command -v dpkg-deb >/dev/null; then
  cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.txt" 2>&1 || { cat "$work/cpack.txt"; fail "cpack"; }
  deb=$(find "$work/cpack" -maxdepth 1 -name 'lumiquart-tool_*.deb')
  echo "packed (${SECONDS}s): $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
  [ -n "$deb" ] || fail "cpack made no lumiquart-tool package"
  for field in "Package: lumiquart-tool" "Version: 0.0.12" "Maintainer: Vorlix <support@vorlix.com>"; do
    dpkg-deb -f "$deb" | grep -qxF "$field" || fail "the package lacks \"$field\": $(dpkg-deb -f "$deb")"
  done
  dpkg-deb -f "$deb" Depends | grep -q 'libwebkit2gtk-4.1-0' || fail "the package's dependencies miss WebKitGTK: $(dpkg-deb -f "$deb" Depends)"
  # The programs the application runs: board upload needs ssh and scp, and
  # finding the board without an address needs ip; nmcli only serves when
  # NetworkManager is there (ip addr add is the fallback).
  for field_and_name in Depends:openssh-client Depends:iproute2 Recommends:network-manager; do
    field=${field_and_name%%:*}
    name=${field_and_name#*:}
    relation_names "$deb" "$field" | grep -qxF "$name" ||
      fail "the package's $field lacks $name: $(dpkg-deb -f "$deb" "$field")"
  done
  # Debian's own checker, where it is installed: an error fails the test.
  if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt"; fail "lintian"; }
    echo "lintian (${SECONDS}s): $(grep -c '^[EW]: ' "$work/lintian.txt") errors and warnings"
  else
    echo "SKIP lintian: not installed"
  fi
  dpkg-deb -x "$deb" "$work/root"
  check_installed "$work/root" /usr package
else
  echo "SKIP package: no dpkg-deb"
fi
