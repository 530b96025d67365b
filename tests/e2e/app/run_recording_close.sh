#!/usr/bin/env bash
# Starts lumiquart-tool-sim with the default camera and a user script that
# starts a live session and a recording through the bridge and waits until
# frame sets are written; then closes the window the way a window manager
# does. The release at close must finish the file: exit status 0, the final
# file ends with a clean stop, and no ".part" is left.
#   run_recording_close.sh <lumiquart-tool-sim> <lq-x11> <tests/readers dir> [slow-sync preload [hung]]
# With the preload, the write that ends the recording takes 12 s and its
# final flush 15 s, each longer than the release's 10 s limit, as on slow
# media: the release waits both out and says why the close takes long.
# With "hung" as well, every write to the recording's file is held for ever
# from just before the close, as on hung storage, and the release's limit is
# 300 ms: the process must still end, within the 9 s one write may count as
# progress, saying why, and leave the recording under its ".part" name.
set -euo pipefail
app=$1
x11=$2
readers=$3
slow_sync=${4:-}
hung=${5:-}
title="Lumiquart Tool"

source "$(dirname "$0")/../common.sh"
e2e_workdir recording-close
out="$work/stdout.txt"
errors="$work/stderr.txt"

fail() {
  echo "FAIL: $*"
  echo "--- stdout of $app"
  cat "$out" || true
  echo "--- stderr of $app"
  cat "$errors" || true
  exit 1
}

cat > "$work/script.js" <<'SCRIPT'
(async () => {
  const lq = window.__LQ_WEBVIEW__;
  const report = (line) => lq.invoke("test_report_line", { line });
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  try {
    const boot = await lq.invoke("get_pelvaron_bootstrap");
    const serial = boot.devices[0].serial;
    const pick = (stream, format) =>
      boot.profiles.find((p) => p.deviceSerial === serial && p.streamId === stream && p.formatId === format &&
                                p.width === 640 && p.height === 400).profileIndex;
    const sessionId = await lq.invoke("start_live_session", {
      request: { serial, primaryStreamId: 1, primaryProfileIndex: pick(1, 1), leftProfileIndex: pick(2, 2),
                 rightProfileIndex: pick(3, 2) },
    });
    const request = { sessionId, serial, destination: "@DESTINATION@" };
    for (let tries = 0; ; tries += 1) {
      try {
        await lq.invoke("start_recording", { request });
        break;
      } catch (error) {
        if (error.code !== "RECORDING_FRAME_SET_UNAVAILABLE" || tries > 100) throw error;
        await sleep(200);
      }
    }
    let status;
    do {
      await sleep(200);
      status = await lq.invoke("get_recording_status", { sessionId });
    } while (status.active && Number(status.writtenFrameSets) < 3);
    await report("recording active=" + status.active + " error=" + status.error);
  } catch (error) {
    await report("script failed: " + JSON.stringify(error));
  }
})();
SCRIPT
sed -i "s|@DESTINATION@|$work/take.mcap|" "$work/script.js"

unset VORLIX_STATION_CONFIG VORLIX_PELVARON_AUTORUN
export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
cd "$work/cwd"
if [ -n "$hung" ]; then
  LD_PRELOAD="$slow_sync" LQ_TEST_HOLD_WRITES_FILE="$work/hold-writes" \
    "$app" --camera default --user-script "$work/script.js" --release-limit-ms 300 >"$out" 2>"$errors" &
elif [ -n "$slow_sync" ]; then
  LD_PRELOAD="$slow_sync" LQ_TEST_SLOW_SYNC_SECONDS=15 LQ_TEST_SLOW_LAST_WRITE_SECONDS=12 \
    "$app" --camera default --user-script "$work/script.js" >"$out" 2>"$errors" &
else
  "$app" --camera default --user-script "$work/script.js" >"$out" 2>"$errors" &
fi
pid=$!

"$x11" wait "$title" 60 || fail "the window did not appear"
wait_until 600 grep -Eq '^\[test\] (recording active=|script failed)' "$out" || fail "the page script did not finish"
grep -q '^\[test\] script failed' "$out" && fail "the page script failed"
grep -q '^\[test\] recording active=true error=null$' "$out" || fail "the recording did not run"

if [ -n "$hung" ]; then
  # The recorder is inside a held write before the close begins, so every
  # look of the release sees the same write under way.
  touch "$work/hold-writes"
  wait_until 600 grep -Eq '^\[slow-sync\] writev? of .*/take\.mcap\.part held for ever$' "$errors" ||
    fail "no write to the recording was held"
  closed_at=$(date +%s%N)
  close_and_reap "$x11" "$title" 600
  echo "the process ended $(( ($(date +%s%N) - closed_at) / 1000000 )) ms after the close"
  grep -qxF "[shell] one write of the recording's file has not returned for 9000 ms: exiting anyway, leaving the recording under its \".part\" name" "$errors" ||
    fail "the release did not say why it gave up"
  [ -f "$work/take.mcap.part" ] || fail "the partial recording is gone"
  [ ! -e "$work/take.mcap" ] || fail "a final recording appeared from a file that was never finished"
  echo "window close on hung storage ended the process"
  exit 0
fi
close_and_reap "$x11" "$title" 900
if [ -n "$slow_sync" ]; then
  grep -q '^\[slow-sync\] writev of .*/take\.mcap\.part held for 12 s$' "$errors" ||
    fail "the write that ends the recording was not held"
  grep -q '^\[slow-sync\] fsync of .*/take\.mcap\.part held for 15 s$' "$errors" ||
    fail "the recording's final flush was not held"
fi
[ -f "$work/take.mcap" ] || fail "no final recording file"
[ ! -e "$work/take.mcap.part" ] || fail "the partial file was left"
if [ -n "$slow_sync" ]; then
  grep -q '^\[slow-sync\] fsync of .*/take\.mcap\.part returned 0$' "$errors" ||
    fail "the process ended inside the recording's final flush"
  grep -qxF '[shell] waiting for the recording to reach the disk' "$errors" ||
    fail "the release did not say why the close takes long"
fi
grep -q 'exiting anyway' "$errors" && fail "the release gave up"
node "$readers/check-mcap.mjs" "$work/take.mcap" >"$work/report.json" || fail "the reader refused the recording"
last=$(node -e '
  const report = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const session = report.messages.filter((m) => m.topic === "/vorlix/session");
  console.log(session[session.length - 1].json.state);' "$work/report.json")
[ "$last" = SESSION_STATE_CLEAN_STOP ] || fail "the recording ends with $last"
grep -q '^\[sim\] leak report: empty$' "$out" || fail "the leak report is not empty"
echo "window close finished the recording"
