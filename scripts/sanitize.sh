#!/usr/bin/env bash
# Sanitizer runs over the test suites, each in a build of its own:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer over every C++ test
#   tsan  ThreadSanitizer over the suites named *Concurrency* (the ones that
#         run commands, runs or the MLX slot from several threads): a new
#         suite of that kind joins by its name alone
# The test services (Docker engine, sshd) must already be running, as
# scripts/test.sh arranges; their variables are read from the environment.
# VANTOREL_BUILD_ONLY=1 builds and stops (scripts/test.sh builds ahead in
# the background, then runs the tests against that build).
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:?usage: sanitize.sh asan|tsan}"

case "$mode" in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    filter="."
    suites=""
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
    # ctest names are Suite.Test, Prefix/Suite.Test/N when parameterised.
    filter='^([A-Za-z0-9_]+/)?[A-Za-z0-9_]*Concurrency[A-Za-z0-9_]*\.'
    # Only the test files that define such suites are compiled.
    suites="Concurrency"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

dir="build-$mode"
# -O1 with line tables: sanitizer reports keep their stack traces, and the
# build takes a fraction of a full debug build on a small machine.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVANTOREL_BUILD_SHELL=OFF \
  -DVANTOREL_BUILD_BENCH=OFF "-DVANTOREL_TEST_SUITES_NAMED=$suites" "-DCMAKE_CXX_FLAGS=-O1 -g1 $flags" >/dev/null
cmake --build "$dir"
[ "${VANTOREL_BUILD_ONLY:-0}" != 1 ] || exit 0
# A filter that selects nothing (a suite renamed away from the convention)
# is a failure, not a quiet pass.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(bash scripts/test-jobs.sh)" -R "$filter"
