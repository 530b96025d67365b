#!/bin/sh
# Runs both phases of the webview end-to-end test against one data
# directory, so the second phase sees what the first stored.
#   run_e2e.sh <host binary> <artifact dir>
set -eu
host=$1
artifacts=$2
rm -rf "$artifacts/data"
mkdir -p "$artifacts/data"
export XDG_DATA_HOME="$artifacts/data"
"$host" first "$artifacts"
"$host" second "$artifacts"
