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

# The stand-in for the vLLM image: takes --model, --served-model-name and
# any other options, logs a few lines, and answers GET /v1/models on port
# 8000 with the served name. TERM ends it at once, so "docker stop" is quick.
# Tests play a slow or failing model load through the extra arguments:
#   --standin-load-seconds N   nothing listens on port 8000 for N seconds,
#                              as while a real server loads its weights
#   --standin-fail-line TEXT   after the load time, log TEXT and exit
#   --standin-exit-code N      the exit code of that failure (default 1)
write_image_root() {
  local root=$1
  mkdir -p "$root/bin" "$root/tmp" "$root/model"
  cp "$(command -v busybox)" "$root/bin/busybox"
  for applet in sh nc cat echo printf sleep wget head ls; do
    ln -sf busybox "$root/bin/$applet"
  done
  cat >"$root/serve" <<'EOF'
#!/bin/sh
model= served=
load_seconds=0 fail_line= exit_code=1
while [ $# -gt 0 ]; do
  case "$1" in
    --model) shift; model=${1-} ;;
    --model=*) model=${1#*=} ;;
    --served-model-name) shift; served=${1-} ;;
    --served-model-name=*) served=${1#*=} ;;
    # Chat completions: --chat-delay S before the first chunk; --chat-mode
    # error (HTTP 400 with a JSON error), plain (HTTP 500 with text), broken
    # (the stream stops before [DONE]) or deaf (nothing listens); --list-as N
    # lists N instead of the served name.
    --chat-delay) shift; export CHAT_DELAY=${1-0} ;;
    --chat-mode) shift; export CHAT_MODE=${1-} ;;
    --list-as) shift; list_as=${1-} ;;
    --standin-load-seconds) shift; load_seconds=${1-0} ;;
    --standin-fail-line) shift; fail_line=${1-} ;;
    --standin-exit-code) shift; exit_code=${1-1} ;;
    *) echo "ignoring option: $1" ;;
  esac
  [ $# -gt 0 ] && shift
done
[ -n "$served" ] || served=${model:-model}
echo "loading model from ${model:-(none)}"
echo "serving $served on port 8000"
export SERVED_MODEL_NAME="$served"
[ -z "${list_as-}" ] || export SERVED_MODEL_NAME="$list_as"
trap 'echo "shutting down"; exit 0' TERM INT
if [ "$load_seconds" != 0 ]; then
  echo "loading weights for $load_seconds s"
  # In the background, so TERM is not held up until the sleep ends.
  sleep "$load_seconds" &
  wait $!
fi
if [ -n "$fail_line" ]; then
  echo "$fail_line"
  exit "$exit_code"
fi
if [ "${CHAT_MODE-}" = deaf ]; then sleep 2147483647 & wait; exit 0; fi
nc -ll -p 8000 -e /answer &
wait
EOF
  cat >"$root/answer" <<'EOF'
#!/bin/sh
read -r method path version
cr=$(printf '\r')
length=0
while read -r header && [ "$header" != "$cr" ] && [ -n "$header" ]; do
  case "$header" in
    [Cc]ontent-[Ll]ength:*) length=${header#*:}; length=${length%"$cr"}; length=${length# } ;;
  esac
done
case "$path" in
  /v1/chat/completions*) exec /chat "$length" ;;
  /v1/models*) status="200 OK"; body="{\"object\":\"list\",\"data\":[{\"id\":\"$SERVED_MODEL_NAME\",\"object\":\"model\"}]}" ;;
  *) status="404 Not Found"; body='{"error":"not found"}' ;;
esac
printf 'HTTP/1.0 %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' "$status" "${#body}" "$body"
EOF
  # A streamed chat completion whose content echoes the request body as
  # it arrived, so tests can check the prompt byte for byte.
  ln -sf busybox "$root/bin/sed"
  cat >"$root/chat" <<'EOF'
#!/bin/sh
body=$(head -c "$1")
escaped=$(printf '%s' "$body" | sed 's/\\/\\\\/g; s/"/\\"/g')
reply() { printf 'HTTP/1.0 %s\r\nContent-Type: %s\r\nConnection: close\r\n\r\n' "$1" "$2"; }
chunk() { printf 'data: {"id":"chat-1","object":"chat.completion.chunk","choices":%s}\n\n' "$1"; }
case "${CHAT_MODE-}" in
  error)
    body='{"object":"error","message":"This model'"'"'s maximum context length is 8 tokens.","type":"BadRequestError","code":400}'
    printf 'HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' "${#body}" "$body"
    exit 0 ;;
  plain) reply "500 Internal Server Error" text/plain; printf '\n  Internal Server Error\n'; exit 0 ;;
esac
reply "200 OK" text/event-stream
sleep "${CHAT_DELAY-0}"
chunk '[{"index":0,"delta":{"role":"assistant","content":""}}]'
chunk '[{"index":0,"delta":{"content":"Echo: "}}]'
[ "${CHAT_MODE-}" = broken ] && exit 0
chunk "[{\"index\":0,\"delta\":{\"content\":\"$escaped\"}}]"
chunk '[{"index":0,"delta":{},"finish_reason":"stop"}]'
printf 'data: {"id":"chat-1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}}\n\n'
printf 'data: [DONE]\n\n'
EOF
  chmod 755 "$root/serve" "$root/answer" "$root/chat"
}

alive() {
  local pid=$1
  [ -n "$pid" ] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  # The sandbox's init does not reap orphans: a zombie counts as gone.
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
  local mounts
  mounts=$(awk -v d="$dir/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r)
  if [ -n "$mounts" ]; then
    while IFS= read -r m; do
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done <<<"$mounts"
  fi
  rm -rf "$dir/data" "$dir/exec" "$dir/docker.sock" "$dir/docker.pid" "$dir/docker.env" "$dir"/image-root.* 2>/dev/null || true
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
