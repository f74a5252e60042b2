#!/usr/bin/env bash
# What test_endpoint adds to a chat request: its totalMs (timed on the
# server from curl's trace) against the same streamed request made with
# curl directly on the same machine, over N runs each, through the test
# sshd. Needs the test services' env (VANTOREL_TEST_DOCKER_*, _SSH_*) and a
# build. Prints medians and the curl command the app gave the user.
#
#   bench/endpoint_overhead.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
port=23490
work=$(mktemp -d /tmp/vantorel-endpoint-bench.XXXXXX)
models="$work/models"
mkdir -p "$models/Bench" "$work/config"
export DOCKER_HOST=$VANTOREL_TEST_DOCKER_HOST
relay=""
cleanup() {
  [ -n "$relay" ] && kill "$relay" 2>/dev/null || true
  docker rm -f vantorel-endpoint-bench >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
docker run -d --name vantorel-endpoint-bench -p "$port:8000" -v "$models/Bench:/model" "$VANTOREL_TEST_IMAGE" \
  --model /model --served-model-name Bench --chat-delay 0.2 >/dev/null 2>&1
python3 tests/support/netns_relay.py "$VANTOREL_TEST_DOCKER_NETNS" "$port" >/dev/null 2>&1 &
relay=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v1/models" >/dev/null 2>&1 && break; sleep 0.1; done

cat >"$work/config/servers.json" <<JSON
{"servers":[{"id":"7d3c5a52-2f43-4a5e-9d35-0c8a1f6b9e01","name":"Test sshd","kind":"remote","hostname":"127.0.0.1",
"port":$VANTOREL_TEST_SSH_PORT,"username":"$VANTOREL_TEST_SSH_USER","sshKeyPath":"$VANTOREL_TEST_SSH_KEY","modelsDirectory":"$models"}],
"selectedServerId":"7d3c5a52-2f43-4a5e-9d35-0c8a1f6b9e01"}
JSON
request='{"id":1,"command":"test_endpoint","args":{"serverId":"7d3c5a52-2f43-4a5e-9d35-0c8a1f6b9e01","model":"Bench","prompt":"Say hello in one short sentence."}}'
replies=$(for _ in $(seq "$runs"); do echo "$request"; sleep 0; done |
  PATH="$VANTOREL_TEST_SSH_WRAPPER_DIR:$PATH" build/vantorel-headless --config-dir "$work/config")
body='{"model":"Bench","messages":[{"role":"user","content":"Say hello in one short sentence."}],"max_tokens":64,"stream":true,"stream_options":{"include_usage":true}}'
direct=$(for _ in $(seq "$runs"); do
  curl -q -sS -N -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' --data-binary "$body" \
    "http://127.0.0.1:$port/v1/chat/completions"
done)
python3 - "$replies" "$direct" <<'PY'
import json, statistics, sys
replies = [json.loads(line)["ok"] for line in sys.argv[1].splitlines() if line.strip()]
total = [r["totalMs"] for r in replies if r["ok"]]
first = [r["firstTokenMs"] for r in replies if r["ok"]]
direct = [float(x) * 1000 for x in sys.argv[2].split()]
print(f"runs: {len(total)} of {len(replies)} answered")
print(f"test_endpoint totalMs median {statistics.median(total):.1f} ms (firstTokenMs median {statistics.median(first):.1f} ms)")
print(f"direct curl time_total median {statistics.median(direct):.1f} ms")
print(f"overhead {statistics.median(total) - statistics.median(direct):+.1f} ms")
print("curl for the user:", replies[-1]["curl"])
PY
