#!/bin/sh
# The launcher's canary itself: run against a launcher that isolates nothing,
# it fails and writes nothing into the home it runs from. That home is a
# tmpfs in a mount namespace of this test's own, so the machine's real home
# is never at stake here either.
#   rig_canary_test.sh <rig_launcher_test.sh>
set -eu
canary=$1
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/rig_test_preamble.sh"
[ "$(id -u)" = 0 ] || skip "a private mount namespace needs root"
unshare --mount --propagation private true 2>/dev/null || skip "unshare --mount failed here"

# The canary and the open launcher wait outside /root, which the namespace
# covers (a clone may lie under it).
work=$(mktemp -d /tmp/lq-canary-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$canary" "$work/canary.sh"
cp "$(dirname "$canary")/rig_test_preamble.sh" "$work/"
printf '#!/bin/sh\nexec "$@"\n' >"$work/open-launcher"
chmod 755 "$work/open-launcher"

report=$(unshare --mount --propagation private sh -c '
  set -u
  mount -t tmpfs -o mode=700 lq-home /root || exit 2
  status=0
  said=$(sh "$1/canary.sh" "$1/open-launcher" 2>&1) || status=$?
  echo "status=$status"
  echo "home=$(ls -A /root | tr "\n" " ")"
  echo "said=$said"
' canary "$work" 2>&1) || fail "the canary's own namespace did not start: $report"

said() { printf '%s\n' "$report" | grep -q${2:-} -- "$1"; }
said status=1 x || fail "the canary passed a launcher that isolates nothing: $report"
said home= x || fail "the canary wrote into the home it ran from: $report"
said "the real home is /root inside" F || fail "the canary failed for another reason: $report"
echo "against a launcher that isolates nothing the canary failed and wrote nothing into the home"
