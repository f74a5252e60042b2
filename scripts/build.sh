#!/usr/bin/env bash
# Configures and builds everything into build/ (the one build every suite
# and benchmark reuses).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_SHELL=ON -DVANTOREL_BUILD_TESTS=ON >/dev/null
cmake --build build
