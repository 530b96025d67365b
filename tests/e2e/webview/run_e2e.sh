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
"$host" first "$artifacts"
LQ_WEBVIEW_NO_PAGE_EXTENSION=1 "$host" second "$artifacts"
