#!/bin/sh
# Runs a test command in private network, mount and PID namespaces, so the
# rigs it starts (sshd, fake apps, veth pairs) never touch the host and die
# with the test. The current network namespace is recorded first: the rig's
# guard refuses to run unless it finds itself in a different one.
#   rig_launcher.sh COMMAND [ARG...]
LQ_RIG_OUTER_NETNS=$(readlink /proc/self/ns/net)
export LQ_RIG_OUTER_NETNS
# The namespaces get their own /run and /sys: a test, or its working
# directory, under either would vanish, so say so instead of failing later.
for place in "$(pwd -P)" "$@"; do
  case $place in
    /run | /run/* | /sys | /sys/*)
      echo "rig_launcher.sh: $place lies under /run or /sys, which the board rigs replace with their own; build and run the tests elsewhere" >&2
      exit 1
      ;;
  esac
done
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
  # sshd wants /run/sshd; a fresh /sys shows this namespace'"'"'s interfaces.
  mount -t tmpfs -o mode=755 lq-run /run
  mkdir -m 755 /run/sshd
  mount -t sysfs lq-sys /sys
  # ssh reads and writes ~/.ssh (keys, known_hosts) of root'"'"'s home, whatever
  # the rigs ask: that home becomes a tmpfs showing every other entry of the
  # real one, so a clone or a test under /root still runs while the real
  # ~/.ssh stays out of reach.
  mkdir /run/lq-real-root
  mount --rbind /root /run/lq-real-root
  mount -t tmpfs -o mode=700 lq-root /root
  for entry in /run/lq-real-root/* /run/lq-real-root/.[!.]* /run/lq-real-root/..?*; do
    name=${entry##*/}
    if [ "$name" = .ssh ] || { [ ! -e "$entry" ] && [ ! -L "$entry" ]; }; then continue; fi
    if [ -L "$entry" ]; then
      cp -P "$entry" "/root/$name"
    elif [ -d "$entry" ]; then
      mkdir "/root/$name"
      mount --rbind "$entry" "/root/$name"
    else
      : >"/root/$name"
      mount --bind "$entry" "/root/$name"
    fi
  done
  umount -l /run/lq-real-root
  rmdir /run/lq-real-root
  ip link set lo up
  exec "$@"
' rig "$@"
