#!/usr/bin/env bash
# Installs what is missing, builds once, starts the test services (a Docker
# engine, a Podman service and an OpenSSH server on 127.0.0.1, all private
# to this run), and
# runs every suite against that one build, then the sanitizer builds and
# the fuzzers. Stops the services on exit. VANTOREL_QUICK=1 skips the
# sanitizer and fuzzing stages; VANTOREL_FUZZ_SECONDS sets the fuzzing time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh

services=$(mktemp -d /tmp/vantorel-services.XXXXXX)
# The test sshd's account reaches its keys, its home and the engine's socket
# through this folder.
chmod 711 "$services"
cleanup() {
  bash "$root/tests/support/sshd.sh" stop "$services/ssh" || true
  bash "$root/tests/support/podman.sh" stop "$services/podman" || true
  bash "$root/tests/support/dockerd.sh" stop "$services/docker" || true
  rm -rf "$services" 2>/dev/null || true
}
trap cleanup EXIT

bash tests/support/dockerd.sh start "$services/docker"
# shellcheck disable=SC1091
source "$services/docker/docker.env"
bash tests/support/podman.sh start "$services/podman"
# shellcheck disable=SC1091
source "$services/podman/podman.env"
bash tests/support/sshd.sh start "$services/ssh"
# shellcheck disable=SC1091
source "$services/ssh/ssh.env"
export CI="${CI:-true}"

passed=0
failed=0
stage() {
  local name=$1
  shift
  echo "== $name"
  local started=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "== $name: passed in $((SECONDS - started))s"
  else
    failed=$((failed + 1))
    echo "== $name: FAILED after $((SECONDS - started))s"
  fi
}

stage "core, runner, Docker and SSH tests" ctest --test-dir build --output-on-failure -j "$(nproc)" -E Podman
stage "Podman servers (real Podman, locally and through sshd)" \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)" -R Podman
stage "page tests (headless Chromium)" node --test --test-concurrency=1 tests/page/
stage "window tests (the real window under Xvfb)" node --test --test-concurrency=1 tests/window/
stage "Debian package: contents, apt install, first start, removal" bash scripts/test-package.sh
stage "Windows build under wine: core tests and the headless tool" bash scripts/test-windows.sh
if [ "${VANTOREL_QUICK:-}" != "1" ]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer over the C++ tests" bash scripts/sanitize.sh asan
  stage "ThreadSanitizer over the concurrent tests" bash scripts/sanitize.sh tsan
  stage "fuzzing, ${VANTOREL_FUZZ_SECONDS:-30}s per target" bash scripts/fuzz.sh "${VANTOREL_FUZZ_SECONDS:-30}"
fi

echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
