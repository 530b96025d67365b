#!/bin/sh
# Runs both phases of the webview end-to-end test against one data
# directory, so the second phase sees what the first stored. The first
# phase gets byte replies through the page extension's shared memory, the
# second through base64.
#   run_e2e.sh <host binary> <artifact dir>
set -eu
host=$1
artifacts=$2
rm -rf "$artifacts/data"
mkdir -p "$artifacts/data"
export XDG_DATA_HOME="$artifacts/data"
# A desktop whose numbers use a decimal comma, when this machine can build
# one: only its LC_NUMERIC part is defined.
locales="$artifacts/locales"
mkdir -p "$locales"
printf 'LC_NUMERIC\ndecimal_point ","\nthousands_sep "."\ngrouping 3;3\nEND LC_NUMERIC\n' >"$locales/comma.def"
if localedef -c -i "$locales/comma.def" "$locales/lq_comma" >/dev/null 2>&1 || [ -f "$locales/lq_comma/LC_NUMERIC" ]; then
  export LOCPATH="$locales"
  export LC_NUMERIC=lq_comma
  unset LC_ALL
fi
"$host" first "$artifacts"
LQ_WEBVIEW_NO_PAGE_EXTENSION=1 "$host" second "$artifacts"
