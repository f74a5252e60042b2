#!/usr/bin/env bash
# The Windows stage: the cross-built core tests and the headless tool, run
# under wine. Builds first (scripts/build-windows.sh) unless
# VANTOREL_SKIP_BUILD=1. Ends with "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

if [[ "${VANTOREL_SKIP_BUILD:-0}" != 1 ]]; then
  bash scripts/build-windows.sh >/dev/null || { echo "Windows build failed"; echo "0 passed, 1 failed"; exit 1; }
fi

export WINEPREFIX="${WINEPREFIX:-$PWD/build-windows/wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko prompts in a fresh prefix
# Warm wine first: its service processes, started by the first program,
# would otherwise inherit ctest's pipes (each test then waits for them).
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init </dev/null >/dev/null 2>&1

passed=0
failed=0

ctest_log=$(ctest --test-dir build-windows --output-on-failure -j 4 --timeout 120 2>&1)
echo "$ctest_log" | grep -E "^\s*[0-9]+/[0-9]+ Test|tests passed|Failed|\*\*\*" | grep -vE " Passed " || true
summary=$(echo "$ctest_log" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=$((failed + BASH_REMATCH[1]))
  passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  echo "core tests under wine: $summary"
  # A failure shows the whole log: what the test printed, or wine's own words
  # when the program did not start.
  [ "${BASH_REMATCH[1]}" = 0 ] || echo "$ctest_log"
else
  echo "$ctest_log" | tail -20
  failed=$((failed + 1))
fi

e2e_log=$(node tests/windows/headless_e2e.mjs build-windows 2>&1)
echo "$e2e_log" | sed '$d'
if [[ $(echo "$e2e_log" | tail -1) =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
else
  failed=$((failed + 1))
fi

wineserver -k 2>/dev/null || true
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
