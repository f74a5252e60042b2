# Sourced by the test services' start scripts: process and mount helpers.
# shellcheck shell=bash

# Whether pid $1 runs. The sandbox's init does not reap orphans: a zombie
# counts as gone.
alive() {
  local pid=$1
  [ -n "$pid" ] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  local state
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Waits up to $2 tenths of a second for pid $1 to end.
wait_gone() {
  local pid=$1 tenths=$2
  for _ in $(seq "$tenths"); do
    alive "$pid" || return 0
    sleep 0.1
  done
  ! alive "$pid"
}

# Unmounts everything an engine left mounted below folder $1, deepest first.
unmount_below() {
  local mounts m
  mounts=$(awk -v d="$1/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r)
  [ -n "$mounts" ] || return 0
  while IFS= read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done <<<"$mounts"
}
