#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/ and runs them from their
# checked-in seed corpora within one time budget. Fails on any crash or
# property violation; the input that caused it is left in build-fuzz/.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   (default 600, all targets)
#
# SECONDS is the wall-clock time of the whole run, shared by the targets:
# they run side by side in one lane per core (VANTOREL_FUZZ_JOBS sets the
# number of lanes), each for lanes * SECONDS / targets seconds, so adding a
# target does not lengthen the run. VANTOREL_BUILD_ONLY=1 builds and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
budget="${1:-600}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every fuzz/NAME_fuzzer.cc is a target, as fuzz/CMakeLists.txt builds them.
  for source in fuzz/*_fuzzer.cc; do
    name=${source#fuzz/}
    targets+=("${name%_fuzzer.cc}")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz/*_fuzzer.cc found" >&2; exit 1; }
[[ "$budget" =~ ^[0-9]+$ ]] && [ "$budget" -gt 0 ] || { echo "fuzz.sh: SECONDS must be a positive number" >&2; exit 2; }

lanes="${VANTOREL_FUZZ_JOBS:-$(nproc)}"
[ "$lanes" -le ${#targets[@]} ] || lanes=${#targets[@]}
[ "$lanes" -ge 1 ] || lanes=1
# Rounds of `lanes` targets each; every round gets an equal share.
rounds=$(( (${#targets[@]} + lanes - 1) / lanes ))
seconds=$(( budget / rounds ))
[ "$seconds" -ge 1 ] || seconds=1

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DVANTOREL_BUILD_FUZZERS=ON -DVANTOREL_BUILD_SHELL=OFF -DVANTOREL_BUILD_TESTS=OFF -DVANTOREL_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-O1 -g1 -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build build-fuzz --target $(printf 'fuzz_%s ' "${targets[@]}")
[ "${VANTOREL_BUILD_ONLY:-0}" != 1 ] || exit 0

echo "fuzzing ${#targets[@]} targets in $lanes lanes, ${seconds}s each (budget ${budget}s)"
fuzz_one() {
  local target=$1 work="build-fuzz/corpus/$1" log="build-fuzz/$1.log"
  mkdir -p "$work"
  if (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 "corpus/$target" "../fuzz/corpus/$target") >"$log" 2>&1; then
    echo "== fuzz $target: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds}s"
  else
    tail -40 "$log"
    echo "== fuzz $target FAILED (log: $log)"
    return 1
  fi
}

status=0
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$lanes" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
