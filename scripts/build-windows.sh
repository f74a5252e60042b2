#!/usr/bin/env bash
# Cross-builds the core, vantorel-headless.exe and the core's tests for
# 64-bit Windows into build-windows/ (run them with scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || missing+=(wine)
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DVANTOREL_BUILD_SHELL=OFF -DVANTOREL_BUILD_BENCH=OFF -DVANTOREL_BUILD_FUZZERS=OFF
ninja -C build-windows ${NINJA_JOBS:+-j "$NINJA_JOBS"}
