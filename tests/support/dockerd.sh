#!/usr/bin/env bash
# A private Docker engine for the tests, and the stand-in model-server image.
#
#   dockerd.sh start DIR   starts dockerd with its socket, data and state in
#                          DIR, builds the stand-in image and writes
#                          DIR/docker.env (export lines for the tests)
#   dockerd.sh stop DIR    removes every container of that engine, stops the
#                          dockerd (and its containerd) it started, by pid,
#                          and deletes DIR's engine data
#
# The engine runs in a network namespace of its own: its bridge, veth pairs
# and port proxies never appear on the host, and the host's firewall and
# forwarding stay untouched. Published ports listen on 127.0.0.1 inside that
# namespace; `nsenter --net=$VANTOREL_TEST_DOCKER_NETNS` reaches them.
# The image is imported from a local busybox root, so nothing is ever
# pulled: no registry is reachable from here.
set -euo pipefail

image=vantorel-standin:test

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock="$dir/docker.sock"
export DOCKER_HOST="unix://$sock"

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/standin_image.sh
source "$here/standin_image.sh"
# shellcheck source=tests/support/service_common.sh
source "$here/service_common.sh"

start() {
  command -v dockerd >/dev/null || { echo "dockerd is not installed (Debian package docker.io)" >&2; exit 1; }
  command -v busybox >/dev/null || { echo "busybox is not installed (Debian package busybox-static)" >&2; exit 1; }
  if [ -S "$sock" ] && docker version >/dev/null 2>&1; then
    echo "an engine already answers on $sock" >&2
    exit 1
  fi
  mkdir -p "$dir/data" "$dir/exec"
  rm -f "$dir/docker.pid" "$dir/docker.env"

  # setsid: the engine outlives this script and ignores the caller's
  # terminal signals; unshare execs dockerd, so the pidfile names the one
  # process to stop later.
  setsid unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    dockerd --host "unix://$sock" --data-root "$dir/data" --exec-root "$dir/exec" \
    --pidfile "$dir/docker.pid" --storage-driver overlay2 \
    --exec-opt native.cgroupdriver=cgroupfs --iptables=false --ip-forward=false \
    --ip-masq=false --ip=127.0.0.1 --log-level=warn \
    </dev/null >"$dir/dockerd.log" 2>&1 &
  local launcher=$!

  local ready=
  for _ in $(seq 600); do  # up to a minute on a loaded machine
    if docker version >/dev/null 2>&1; then
      ready=1
      break
    fi
    alive "$launcher" || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "dockerd did not come up; its log:" >&2
    tail -n 20 "$dir/dockerd.log" >&2 || true
    alive "$launcher" && kill "$launcher" 2>/dev/null
    exit 1
  fi

  local root
  root=$(mktemp -d "$dir/image-root.XXXXXX")
  write_image_root "$root"
  tar -C "$root" -c . | docker import -c 'ENTRYPOINT ["/serve"]' - "$image" >/dev/null
  rm -rf "$root"

  local pid
  pid=$(cat "$dir/docker.pid")
  cat >"$dir/docker.env" <<EOF
export VANTOREL_TEST_DOCKER_HOST=unix://$sock
export VANTOREL_TEST_IMAGE=$image
export VANTOREL_TEST_DOCKER_NETNS=/proc/$pid/ns/net
EOF
  echo "dockerd $pid ready on unix://$sock with image $image"
}

stop() {
  local pid="" containerd_pid=""
  [ -f "$dir/docker.pid" ] && pid=$(cat "$dir/docker.pid")
  [ -f "$dir/exec/containerd/containerd.pid" ] && containerd_pid=$(cat "$dir/exec/containerd/containerd.pid")

  if alive "$pid"; then
    local ids
    ids=$(docker ps -aq 2>/dev/null || true)
    if [ -n "$ids" ]; then
      # shellcheck disable=SC2086
      docker rm -f $ids >/dev/null 2>&1 || true
    fi
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" 200 || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 50 || true; }
  fi
  # dockerd stops the containerd it supervises; make sure, by its own pid.
  if alive "$containerd_pid"; then
    kill -TERM "$containerd_pid" 2>/dev/null || true
    wait_gone "$containerd_pid" 100 || kill -KILL "$containerd_pid" 2>/dev/null || true
  fi

  # Anything the engine left mounted below DIR goes first, deepest first.
  unmount_below "$dir"
  rm -rf "$dir/data" "$dir/exec" "$dir/docker.sock" "$dir/docker.pid" "$dir/docker.env" "$dir"/image-root.* 2>/dev/null || true
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
