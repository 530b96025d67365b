#!/bin/sh
# The launcher from root's home: a test program and working directory under
# /root (a clone there) run, while the real ~/.ssh stays out of their reach:
# nothing of it shows inside, and nothing written to ~/.ssh inside reaches it.
# A test under /run, which the launcher replaces, is refused at once.
#   rig_launcher_test.sh <rig_launcher.sh>
set -eu
launcher=$1
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/rig_test_preamble.sh"
[ "$(id -u)" = 0 ] || skip "the board rigs need root"

dir=$(mktemp -d /root/lq-launcher-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/probe.sh" <<'PROBE'
#!/bin/sh
set -eu
# Outside the namespaces (no unshare) ~/.ssh would be the real one.
if [ -n "${LQ_RIG_SKIP_REASON:-}" ]; then exit 77; fi
[ -f ./probe.sh ] || { echo "the working directory under /root is gone" >&2; exit 1; }
# Nothing is written before /root is known to be another folder than the real
# home, without any ~/.ssh: a launcher that lost its isolation gets no probe
# into the real ~/.ssh.
[ "$(stat -L -c %d:%i /root)" != "$2" ] || { echo "the real home is /root inside" >&2; exit 1; }
if [ -e /root/.ssh ] || [ -L /root/.ssh ]; then echo "a ~/.ssh shows inside" >&2; exit 1; fi
mkdir /root/.ssh
echo probe >"/root/.ssh/lq-probe-$1"
echo ran
PROBE
chmod 755 "$dir/probe.sh"

status=0
output=$(cd "$dir" && "$launcher" "$dir/probe.sh" $$ "$(stat -L -c %d:%i /root)") || status=$?
[ "$status" = 77 ] && skip "no private namespaces here"
[ "$status" = 0 ] || fail "the probe under /root returned $status: $output"
[ "$output" = ran ] || fail "the probe printed: $output"
[ ! -e "/root/.ssh/lq-probe-$$" ] || fail "a write to ~/.ssh inside reached the real ~/.ssh"

status=0
output=$("$launcher" /run/lq-nowhere/test 2>&1) || status=$?
[ "$status" = 1 ] || fail "a test under /run returned $status"
case $output in
  *"/run/lq-nowhere/test lies under /run or /sys"*) ;;
  *) fail "a test under /run said: $output" ;;
esac
echo "a test under /root ran inside the launcher without the real ~/.ssh; one under /run was refused"
