#!/usr/bin/env bash
# Installs what is missing, builds once, starts the test services (a Docker
# engine, a Podman service and an OpenSSH server on 127.0.0.1, all private
# to this run), and
# runs every suite against that one build, then the sanitizer builds and
# the fuzzers. Stops the services on exit. VANTOREL_QUICK=1 skips the
# sanitizer and fuzzing stages; VANTOREL_FUZZ_SECONDS sets the fuzzing time
# (the whole of it, shared by the targets; default 120).
#
# The other configurations (Windows, the sanitizers, the fuzzers) are
# built in the background while the suites of build/ run, at the lowest
# CPU and I/O priority: a compiler then only takes time the suites leave
# idle, and each later stage waits for its own build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh

services=$(mktemp -d /tmp/vantorel-services.XXXXXX)
# The test sshd's account reaches its keys, its home and the engine's socket
# through this folder.
chmod 711 "$services"
builds="$services/builds"
mkdir -p "$builds"
background=
cleanup() {
  [ -z "$background" ] || kill -- "-$background" 2>/dev/null || true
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

configs=(windows)
[ "${VANTOREL_QUICK:-}" = "1" ] || configs+=(asan tsan fuzz)
build_config() {
  case $1 in
    windows) bash scripts/build-windows.sh ;;
    asan | tsan) VANTOREL_BUILD_ONLY=1 bash scripts/sanitize.sh "$1" ;;
    fuzz) VANTOREL_BUILD_ONLY=1 bash scripts/fuzz.sh ;;
  esac
}
build_ahead() {
  local config status
  # Set here, before the first compiler starts: the compilers inherit them.
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  for config in "${configs[@]}"; do
    status=0
    build_config "$config" >"$builds/$config.log" 2>&1 || status=$?
    echo "$status" >"$builds/$config.status"
  done
}
# A process group of its own (job control on for this one job), so that
# an early exit ends the compilers with it.
set -m
build_ahead </dev/null &
background=$!
set +m
# Waits for the background build of a configuration, then runs the rest.
# A failed build is left to the stage: its script builds again and shows
# the compiler's messages.
after_build() {
  local config=$1
  shift
  while [ ! -e "$builds/$config.status" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
  "$@"
}

passed=0
failed=0
failures="$services/failures"
stage() {
  local name=$1
  shift
  echo "== $name"
  local started=$SECONDS status=0
  "$@" 2>&1 | tee "$services/stage.log" || status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "== $name: passed in $((SECONDS - started))s"
  else
    failed=$((failed + 1))
    echo "== $name: FAILED after $((SECONDS - started))s"
    # What failed, kept for the recap at the end, where a long log's
    # reader looks first: node's failed subtests with their errors and
    # what their pages showed, and ctest's list of failed tests.
    {
      echo "== $name"
      grep -E '^ *not ok |^# Error|^# page shown: |^ +(error|expected|actual|operator|message|location):' "$services/stage.log" |
        head -n 300
      sed -n '/tests failed out of/,$p' "$services/stage.log" | head -n 40
    } >>"$failures" || true
  fi
}

stage "core, runner, Docker and SSH tests" ctest --test-dir build --output-on-failure -j "$(bash scripts/test-jobs.sh)" -E Podman
stage "Podman servers (real Podman, locally and through sshd)" \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$(bash scripts/test-jobs.sh)" -R Podman
stage "page tests (headless Chromium)" node --test --test-concurrency=1 tests/page/
stage "window tests (the real window under Xvfb)" node --test --test-concurrency=1 tests/window/
stage "Debian package: contents, apt install, first start, removal" bash scripts/test-package.sh
stage "Windows build under wine: core tests and the headless tool" after_build windows bash scripts/test-windows.sh
if [ "${VANTOREL_QUICK:-}" != "1" ]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer over the C++ tests" after_build asan bash scripts/sanitize.sh asan
  stage "ThreadSanitizer over the concurrent tests" after_build tsan bash scripts/sanitize.sh tsan
  stage "fuzzing, ${VANTOREL_FUZZ_SECONDS:-120}s shared by the targets" \
    after_build fuzz bash scripts/fuzz.sh "${VANTOREL_FUZZ_SECONDS:-120}"
fi

if [ -s "$failures" ]; then
  echo "== what failed"
  cat "$failures"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
