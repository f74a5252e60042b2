#!/usr/bin/env bash
# Start-up time and idle memory of the window, against the smallest
# WebKitGTK window (minimal_window.c: one view on an empty page from memory).
#
#   bench/window/measure.sh [BUILD_DIR] [RUNS]      (defaults: build, 7)
#
# With VANTOREL_BENCH_BASELINE set to another build's vantorel-startup-probe
# (for example one made from an earlier commit), that program is measured in
# the same runs, alternating with the others, and compared with this one.
#
# Both programs carry the same probe (user scripts posting to a message
# handler): "first script" is exec -> the first script running in the page
# (document start), "page ready" is exec -> the document parsed and its own
# scripts run, and "page's own" is the time between the two in each run (the
# page's files fetched, parsed and run: what the page's shape costs, apart
# from the process and WebKit starting); "CPU to ready" is the user + system time the process tree had
# used by then (steadier than wall time on a busy machine). Idle PSS is
# summed over the app and every process under it
# (WebKit's web and network processes and their sandbox launchers), read
# from /proc/PID/smaps_rollup 3 s after "page ready", also split into the
# app process itself and WebKit's processes. The product draws its page
# without GPU compositing; the minimal window is measured both with
# WebKit's default and with that setting ("--cpu"). Runs under its own
# Xvfb; medians of RUNS runs each, the programs alternating.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${VANTOREL_BUILD_DIR:-build}}
runs=${2:-7}
idle_seconds=3

cmake --build "$build" --target vantorel-startup-probe minimal-webkit-window >/dev/null
product="$build/bench-window/vantorel-startup-probe"
minimal="$build/bench-window/minimal-webkit-window"
baseline=${VANTOREL_BENCH_BASELINE:-}
programs="product minimal minimal-cpu"
[ -z "$baseline" ] || programs="$programs baseline"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
read -r -t 15 display_number <&3 || { echo "Xvfb did not start" >&2; exit 1; }
exec 3>&-
export DISPLAY=":$display_number" NO_AT_BRIDGE=1

descendants() {
  local pid child
  for pid in "$@"; do
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      echo "$child"
      descendants "$child"
    done
  done
}

# CPU time (user + system, ms) the processes have used so far.
cpu_ms() {
  local ticks=0 pid t hz
  hz=$(getconf CLK_TCK)
  for pid in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$pid"/stat 2>/dev/null || true)
    ticks=$((ticks + ${t:-0}))
  done
  echo $((ticks * 1000 / hz))
}

pss_kib() {
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run of "$2..." as the user in folder $1: prints
# "first_ms ready_ms pss_kib app_pss_kib webkit_pss_kib cpu_ms own_ms".
measure_once() {
  local run_dir=$1 out start pid first ready tree pss app_pss cpu
  shift
  out="$run_dir/out"
  start=$(date +%s%N)
  HOME="$run_dir/home" XDG_CONFIG_HOME="$run_dir/config" XDG_CACHE_HOME="$run_dir/cache" \
    XDG_DATA_HOME="$run_dir/data" XDG_RUNTIME_DIR="$run_dir/runtime" \
    "$@" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 300); do
    grep -q '^page-ready ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^page-ready ' "$out"; then
    echo "$1 never showed its page" >&2
    kill "$pid"; wait "$pid" || true
    return 1
  fi
  cpu=$(cpu_ms "$pid" $(descendants "$pid"))
  first=$(awk '/^first-script / {print $2; exit}' "$out")
  ready=$(awk '/^page-ready / {print $2; exit}' "$out")
  sleep "$idle_seconds"
  tree=$(descendants "$pid")
  pss=$(pss_kib "$pid" $tree)
  app_pss=$(pss_kib "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=0 p
    for p in $tree; do [ -e /proc/"$p" ] && ! grep -q '^State:.*Z' /proc/"$p"/status 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  echo "$(( (first - start) / 1000000 )) $(( (ready - start) / 1000000 )) $pss $app_pss $((pss - app_pss)) $cpu $(( (ready - first) / 1000000 ))"
}

# Each program keeps one user folder for all its runs, so font and shader
# caches are warm as on any start after the first; one warm-up run each is
# not counted.
for name in $programs; do
  mkdir -p "$work/$name-user"/{home,config,cache,data,runtime}
  chmod 700 "$work/$name-user/runtime"
  : >"$work/$name"
done
for run in $(seq 0 "$runs"); do
  sink() { if [ "$run" = 0 ]; then cat >/dev/null; else cat >>"$work/$1"; fi; }
  measure_once "$work/minimal-user" "$minimal" | sink minimal
  measure_once "$work/minimal-cpu-user" "$minimal" --cpu | sink minimal-cpu
  measure_once "$work/product-user" "$product" | sink product
  [ -z "$baseline" ] || measure_once "$work/baseline-user" "$baseline" | sink baseline
  [ "$run" = 0 ] || echo "run $run/$runs done" >&2
done

mib() { awk '{printf "%.1f", $1 / 1024}'; }
column() { cut -d' ' -f"$2" "$work/$1" | median; }
row() {
  local label=$1 name=$2
  printf '%-30s %8s %8s %8s %10s %10s %10s %8s\n' "$label" "$(column "$name" 1)" "$(column "$name" 2)" \
    "$(column "$name" 6)" "$(column "$name" 3 | mib)" "$(column "$name" 4 | mib)" "$(column "$name" 5 | mib)" \
    "$(column "$name" 7)"
}
ratio_row() {
  local label=$1 base=$2 out=() c
  for c in 1 2 6 3 4 5 7; do
    out+=("$(awk -v a="$(column product "$c")" -v b="$(column "$base" "$c")" \
      'BEGIN { printf "%+.1f%%", (a - b) * 100 / b }')")
  done
  printf '%-30s %8s %8s %8s %10s %10s %10s %8s\n' "$label" "${out[@]}"
}

echo
echo "Window start-up and idle memory, median of $runs runs (Xvfb, software GL)"
printf '%-30s %8s %8s %8s %10s %10s %10s %8s\n' "" "first" "page" "CPU to" "idle PSS" "app" "WebKit" "page's"
printf '%-30s %8s %8s %8s %10s %10s %10s %8s\n' "program" "script" "ready" "ready" "total" "process" "processes" "own"
printf '%-30s %8s %8s %8s %10s %10s %10s %8s\n' "" "ms" "ms" "ms" "MiB" "MiB" "MiB" "ms"
row "minimal WebKitGTK (default)" minimal
row "minimal WebKitGTK (--cpu)" minimal-cpu
row "vantorel" product
[ -z "$baseline" ] || row "baseline" baseline
ratio_row "vantorel vs minimal (default)" minimal
ratio_row "vantorel vs minimal (--cpu)" minimal-cpu
[ -z "$baseline" ] || ratio_row "vantorel vs baseline" baseline
echo "executable: vantorel $(stat -c %s "$build/vantorel" 2>/dev/null || echo '?') bytes," \
     "minimal $(stat -c %s "$minimal") bytes"
