#!/usr/bin/env bash
# Configures and builds into build/ (the one build every suite and
# benchmark reuses).
#
#   build.sh        everything: the application, the headless tool, tests
#                   and benchmarks
#   build.sh app    the application alone; a new build/ is configured
#                   without tests and benchmarks, so their libraries need
#                   not be installed
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = app ]; then
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_SHELL=ON \
      -DVANTOREL_BUILD_TESTS=OFF -DVANTOREL_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build build --target vantorel
  exit 0
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_SHELL=ON -DVANTOREL_BUILD_TESTS=ON \
  -DVANTOREL_BUILD_BENCH=ON >/dev/null
cmake --build build
