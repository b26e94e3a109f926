#!/bin/sh
# A GlusterFS share of one brick on 127.0.0.1 for the bench's share rows,
# made as the README tells users (quick-read off), served by a glusterd of
# its own and mounted once through FUSE.
#
#   share.sh up SCRATCH    prints the mount point, or why there is none (on
#                          standard error, exit 77)
#   share.sh down SCRATCH  unmounts, stops and deletes the volume and ends
#                          every process "up" started, by its pid
set -u
what=${1:?usage: share.sh up|down SCRATCH}
scratch=${2:?usage: share.sh up|down SCRATCH}
# A name of this run's own ("up" keeps it for "down"): the volume of a run
# that was stopped before its "down" stays in glusterd's state.
if [ "$what" = up ]; then
  volume=orvane-bench-$(basename "$scratch" | tr -c 'A-Za-z0-9\n' '-')$$
else
  volume=$(cat "$scratch/volume" 2>/dev/null)
fi
point=$scratch/mount
gluster="gluster --mode=script"

skip() {
  echo "share rows skipped: $*" >&2
  exit 77
}

# glusterd answers once it has come up; the client once its mount is FUSE.
wait_for() {
  i=0
  while [ $i -lt 300 ]; do
    eval "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

up() {
  [ "$(id -u)" = 0 ] || skip "needs root, for glusterd and the FUSE mount"
  [ -w /dev/fuse ] || skip "no /dev/fuse"
  for p in glusterd gluster glusterfs; do
    command -v $p >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
    command -v $p >/dev/null 2>&1 || skip "the GlusterFS packages are not installed"
  done
  if ss -ltn 2>/dev/null | grep -q ':24007 ' || pgrep -x glusterd >/dev/null 2>&1; then
    skip "a glusterd already runs on this machine (port 24007)"
  fi
  mkdir -p "$scratch/brick" "$point"
  glusterd -N --log-file="$scratch/glusterd.log" >/dev/null 2>&1 &
  echo $! >"$scratch/glusterd.pid"
  wait_for "$gluster volume list" || { down; skip "glusterd did not answer"; }
  # glusterd refuses a loopback address for a brick; the host's own name
  # resolves to one.
  host=$(hostname)
  $gluster volume create "$volume" "$host:$scratch/brick" force >"$scratch/create.log" 2>&1 ||
    { down; skip "volume create failed: $(cat "$scratch/create.log")"; }
  echo "$volume" >"$scratch/volume"
  $gluster volume set "$volume" performance.quick-read off >/dev/null 2>&1 &&
    $gluster volume start "$volume" >/dev/null 2>&1 || { down; skip "volume start failed"; }
  glusterfs -N --volfile-server="$host" --volfile-id="$volume" \
    --log-file="$scratch/mount.log" "$point" >/dev/null 2>&1 &
  echo $! >"$scratch/client.pid"
  wait_for "[ \"\$(stat -f -c %t '$point')\" = 65735546 ]" ||
    { down; skip "the mount did not come up (see $scratch/mount.log)"; }
  echo "$point"
}

stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  kill -9 "$1" 2>/dev/null
  return 0
}

down() {
  if grep -q " $point fuse" /proc/self/mounts 2>/dev/null; then
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null
  fi
  [ -f "$scratch/client.pid" ] && stop_pid "$(cat "$scratch/client.pid")"
  bricks=""
  if [ -f "$scratch/volume" ]; then
    # The brick's pid, from the volume's own status.
    bricks=$($gluster volume status "$volume" --xml 2>/dev/null | sed -n 's:.*<pid>\([0-9]*\)</pid>.*:\1:p')
    $gluster volume stop "$volume" force >/dev/null 2>&1
    $gluster volume delete "$volume" >/dev/null 2>&1
  fi
  for b in $bricks; do [ "$b" -gt 0 ] 2>/dev/null && stop_pid "$b"; done
  [ -f "$scratch/glusterd.pid" ] && stop_pid "$(cat "$scratch/glusterd.pid")"
  rm -f "$scratch/client.pid" "$scratch/glusterd.pid" "$scratch/volume"
  return 0
}

case $what in
  up) up ;;
  down) down ;;
  *) echo "usage: share.sh up|down SCRATCH" >&2; exit 2 ;;
esac
