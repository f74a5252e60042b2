#!/usr/bin/env bash
# A private rootful Podman service for the test suites, next to the test
# Docker engine, with the same stand-in image.
#
#   podman.sh start DIR   starts `podman system service` with its socket,
#                         storage and configuration in DIR, imports the
#                         stand-in image and writes DIR/podman.env
#   podman.sh stop DIR    removes every container of that service, stops the
#                         service it started, by pid, and deletes DIR's data
#
# Like the Docker engine, the service runs in a network namespace of its
# own; `nsenter --net=$VANTOREL_TEST_PODMAN_NETNS` reaches published ports.
# Clients reach it as remote clients: CONTAINER_HOST names its socket.
# DIR/podman-bin holds Debian's podman-docker `docker` command (unpacked
# from its package, not installed: it conflicts with docker.io), so a
# server whose PATH starts there looks like a Podman host with Docker's
# command name. DIR/containers.conf clears the default ulimits: this
# sandbox refuses to raise them ("error setting rlimits"); only the tests
# use it. DIR/registries.conf marks registries on 127.0.0.1 (any port) as
# plain-HTTP registries, as Docker treats 127.0.0.0/8 by default, so the
# pull tests' private registry serves both engines without certificates.
#
# podman.env exports:
#   VANTOREL_TEST_PODMAN_HOST     unix://DIR/podman.sock (for CONTAINER_HOST)
#   VANTOREL_TEST_PODMAN_CONF     DIR/containers.conf (for CONTAINERS_CONF)
#   VANTOREL_TEST_PODMAN_BIN      DIR/podman-bin
#   VANTOREL_TEST_PODMAN_NETNS    the service's network namespace
#   VANTOREL_TEST_PODMAN_IMAGE    the stand-in image as Podman names it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock="$dir/podman.sock"
image=vantorel-standin:test

# shellcheck source=tests/support/standin_image.sh
source "$here/standin_image.sh"
# shellcheck source=tests/support/service_common.sh
source "$here/service_common.sh"

client() {
  CONTAINERS_CONF="$dir/containers.conf" CONTAINER_HOST="unix://$sock" podman "$@"
}

start() {
  command -v podman >/dev/null || { echo "podman is not installed (Debian package podman)" >&2; exit 1; }
  command -v busybox >/dev/null || { echo "busybox is not installed (Debian package busybox-static)" >&2; exit 1; }
  if [ -S "$sock" ] && client version >/dev/null 2>&1; then
    echo "a service already answers on $sock" >&2
    exit 1
  fi
  mkdir -p "$dir/storage" "$dir/run" "$dir/podman-bin"
  chmod 711 "$dir"
  rm -f "$dir/podman.pid" "$dir/podman.env"
  cat >"$dir/containers.conf" <<CONF
[containers]
default_ulimits = []
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
  cat >"$dir/registries.conf" <<CONF
[[registry]]
location = "127.0.0.1"
insecure = true
CONF
  cat >"$dir/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$dir/storage"
runroot = "$dir/run"
CONF

  # Debian's compatibility command, taken from its package.
  if [ ! -x "$dir/podman-bin/docker" ]; then
    local unpack
    unpack=$(mktemp -d "$dir/unpack.XXXXXX")
    (cd "$unpack" && apt-get download podman-docker >/dev/null 2>&1)
    dpkg-deb -x "$unpack"/podman-docker_*.deb "$unpack/root"
    install -m 755 "$unpack/root/usr/bin/docker" "$dir/podman-bin/docker"
    rm -rf "$unpack"
  fi

  CONTAINERS_CONF="$dir/containers.conf" CONTAINERS_STORAGE_CONF="$dir/storage.conf" \
    CONTAINERS_REGISTRIES_CONF="$dir/registries.conf" setsid unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    podman --log-level=warn system service --time=0 "unix://$sock" \
    </dev/null >"$dir/service.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/podman.pid"
  local ready=
  for _ in $(seq 300); do
    if [ -S "$sock" ] && client version >/dev/null 2>&1; then
      ready=1
      break
    fi
    alive "$pid" || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "the Podman service did not come up; its log:" >&2
    tail -n 20 "$dir/service.log" >&2 || true
    alive "$pid" && kill "$pid" 2>/dev/null
    exit 1
  fi
  # The test sshd's account is a remote client too.
  chmod 666 "$sock"

  local root
  root=$(mktemp -d "$dir/image-root.XXXXXX")
  write_image_root "$root"
  tar -C "$root" -c . | client import --change 'ENTRYPOINT ["/serve"]' - "$image" >/dev/null
  rm -rf "$root"

  cat >"$dir/podman.env" <<ENV
export VANTOREL_TEST_PODMAN_HOST=unix://$sock
export VANTOREL_TEST_PODMAN_CONF=$dir/containers.conf
export VANTOREL_TEST_PODMAN_BIN=$dir/podman-bin
export VANTOREL_TEST_PODMAN_NETNS=/proc/$pid/ns/net
export VANTOREL_TEST_PODMAN_IMAGE=localhost/$image
ENV
  echo "podman service $pid ready on unix://$sock with image localhost/$image"
}

stop() {
  local pid=""
  [ -f "$dir/podman.pid" ] && pid=$(cat "$dir/podman.pid")
  if alive "$pid"; then
    client rm -af -t 0 >/dev/null 2>&1 || true
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" 100 || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 50 || true; }
  fi
  unmount_below "$dir"
  rm -rf "$dir/storage" "$dir/run" "$dir/podman.sock" "$dir/podman.pid" "$dir/podman.env" "$dir"/image-root.* 2>/dev/null || true
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
