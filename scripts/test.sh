#!/usr/bin/env bash
# Installs what is missing, builds once, starts the test services (a Docker
# engine and an OpenSSH server on 127.0.0.1, both private to this run), and
# runs every suite against that one build. Stops the services on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh

services=$(mktemp -d /tmp/vantorel-services.XXXXXX)
cleanup() {
  bash "$root/tests/support/sshd.sh" stop "$services/ssh" || true
  bash "$root/tests/support/dockerd.sh" stop "$services/docker" || true
  rm -rf "$services" 2>/dev/null || true
}
trap cleanup EXIT

bash tests/support/dockerd.sh start "$services/docker"
# shellcheck disable=SC1091
source "$services/docker/docker.env"
bash tests/support/sshd.sh start "$services/ssh"
# shellcheck disable=SC1091
source "$services/ssh/ssh.env"
export CI="${CI:-true}"

status=0
echo "== core, runner, Docker and SSH tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1

if [ -d tests/page ] || [ -d tests/window ]; then
  echo "== page and window tests"
  suites=()
  [ -d tests/page ] && suites+=(tests/page/)
  [ -d tests/window ] && suites+=(tests/window/)
  node --test --test-concurrency=2 "${suites[@]}" || status=1
fi

exit $status
