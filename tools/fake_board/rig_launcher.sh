#!/bin/sh
# Runs a test command in private network, mount and PID namespaces, so the
# rigs it starts (sshd, fake apps, veth pairs) never touch the host and die
# with the test. The current network namespace is recorded first: the rig's
# guard refuses to run unless it finds itself in a different one.
#   rig_launcher.sh COMMAND [ARG...]
LQ_RIG_OUTER_NETNS=$(readlink /proc/self/ns/net)
export LQ_RIG_OUTER_NETNS
why=
if [ "$(id -u)" != 0 ]; then
  why="the board rigs need root (network and mount namespaces)"
elif ! unshare --net --mount --pid --fork --mount-proc --propagation private true 2>/dev/null; then
  why="unshare --net --mount --pid failed here"
fi
if [ -n "$why" ]; then
  LQ_RIG_SKIP_REASON=$why
  export LQ_RIG_SKIP_REASON
  exec "$@"
fi
exec unshare --net --mount --pid --fork --mount-proc --propagation private sh -c '
  set -e
  # sshd wants /run/sshd; a fresh /sys shows this namespace'"'"'s interfaces;
  # an empty /root keeps ssh away from the real ~/.ssh.
  mount -t tmpfs -o mode=755 lq-run /run
  mkdir -m 755 /run/sshd
  mount -t sysfs lq-sys /sys
  mount -t tmpfs -o mode=700 lq-root /root
  ip link set lo up
  exec "$@"
' rig "$@"
