#!/bin/sh
# The board rigs' places under /tmp, /root and /opt live in the test's own
# mount namespace: a place test that dies part-way (a crash, a time-out's
# kill) leaves nothing in the host's folders.
#   rig_places_test.sh <rig_launcher.sh> <fake_board_tests>
set -eu
launcher=$1
tests=$2
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/rig_test_preamble.sh"
[ "$(id -u)" = 0 ] || skip "the board rigs need root"
unshare --net --mount --pid --fork --mount-proc --propagation private true 2>/dev/null ||
  skip "unshare --net --mount --pid failed here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Records where the rig wants a key and, for a place under $LQ_DIE_UNDER,
# fails like a missing tool: gtest's break on failure then ends the test at
# once, as a crash would, before any clean-up of its own.
cat >"$work/bin/ssh-keygen" <<'STUB'
#!/bin/sh
for arg; do
  case $arg in
    "$LQ_DIE_UNDER"/*)
      printf '%s\n' "$arg" >>"$LQ_KEYGEN_LOG"
      exit 1
      ;;
  esac
done
exec /usr/bin/ssh-keygen "$@"
STUB
chmod 755 "$work/bin/ssh-keygen"
ulimit -c 0

for parent in /tmp /root /opt; do
  [ -d "$parent" ] || continue
  : >"$work/keygen.log"
  status=0
  PATH="$work/bin:$PATH" LQ_DIE_UNDER=$parent LQ_KEYGEN_LOG=$work/keygen.log \
    "$launcher" "$tests" --gtest_filter='FakeBoardPlaces.ScratchTree*' --gtest_break_on_failure \
    >"$work/run.log" 2>&1 || status=$?
  key=$(head -n 1 "$work/keygen.log")
  [ -n "$key" ] || fail "the place test under $parent never asked for a key there: $(tail -n 20 "$work/run.log")"
  [ "$status" != 0 ] || fail "the place test under $parent went on after its key failed"
  rest=${key#"$parent"/}
  place=$parent/${rest%%/*}
  if [ -e "$place" ]; then
    rm -rf -- "$place"
    fail "the place test that died under $parent left $place on the host"
  fi
done
echo "place tests that died under /tmp, /root and /opt left nothing in the host's folders"
