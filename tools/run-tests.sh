#!/usr/bin/env bash
# Builds the tree and runs every test: a normal build (clang), then a clang
# AddressSanitizer+UBSan build (skip it with DROVANA_SKIP_SANITIZERS=1), then
# a clang build of the fuzz targets alone (the library's and the
# application's), each run for a fixed number of inputs (skip it with
# DROVANA_SKIP_FUZZ=1). The sanitizer and fuzz builds run beside the phases
# before their tests, at idle priority. Each phase's time is printed as it
# ends, and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Many tests wait (on peers, stand-ins, timers) more than they compute: half
# as many again as there are processors keeps them busy, and six at least:
# on two processors three ran them at a third of the processors' time. The
# suite passes at that load beside other work.
test_jobs=$((jobs + (jobs + 1) / 2))
[ "$test_jobs" -ge 6 ] || test_jobs=6
export QT_QPA_PLATFORM=offscreen
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

phase_times=()
# Processor seconds of the finished child processes so far (user + system)
# of process $1, this shell's by default: on a loaded machine a phase's time
# says more about the load than about the phase; its processor time does not.
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / tick }' "/proc/${1:-$$}/stat"
}
format_time() {
  printf '%3d min %02d s' $(($1 / 60)) $(($1 % 60))
}
run_phase() {
  local name=$1; shift
  local start=$SECONDS cpu_start
  cpu_start=$(children_cpu)
  echo "== ${name}: started $(date -u +%H:%M:%S)"
  "$@"
  local took=$((SECONDS - start)) cpu=$(($(children_cpu) - cpu_start))
  phase_times+=("$(printf '%-16s %s   (processor %s)' "$name" "$(format_time $took)" "$(format_time $cpu)")")
  echo "== ${name}: ${took} s"
}
report_times() {
  echo "== Phase times (total $((SECONDS / 60)) min $((SECONDS % 60)) s):"
  printf '   %s\n' "${phase_times[@]}"
}
# The sanitizer and fuzz builds start with the normal build and run beside
# it and the phases after it, in the idle scheduling class: they take only
# the processor time that those leave unused (many cases wait on peers,
# stand-ins and timers; a build ends on a few links), and all of it once
# they end. Each build's output is printed when its tests are about to run.
beside_dir=$(mktemp -d)
beside_pid=""
fuzz_tmp=""
# Each process is stopped before its children are listed, so that none
# starts another one (ninja its next compile) between the two.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || true
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
}
clean_up() {
  report_times
  [ -z "$beside_pid" ] || kill_tree "$beside_pid"
  rm -rf "$beside_dir"
  [ -z "$fuzz_tmp" ] || rm -rf "$fuzz_tmp"
}
trap clean_up EXIT

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}
run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 "$@"
}

# Runs each named build in turn, in the background, at idle priority; each
# leaves its output, exit status, time and processor time in beside_dir.
start_beside() {
  [ $# -gt 0 ] || return 0
  (
    self=$BASHPID
    chrt --idle -p 0 "$self" >/dev/null 2>&1 || renice -n 19 -p "$self" >/dev/null 2>&1 || true
    ionice -c 3 -p "$self" >/dev/null 2>&1 || true
    for step in "$@"; do
      start=$SECONDS cpu_start=$(children_cpu "$self") status=0
      echo "$start" >"$beside_dir/$step.started"
      "$step" >"$beside_dir/$step.log" 2>&1 || status=$?
      echo "$status $((SECONDS - start)) $(($(children_cpu "$self") - cpu_start))" >"$beside_dir/$step.done"
      [ "$status" = 0 ] || break
    done
    # A child's processor time counts towards this shell's when it is
    # reaped: held until the last build is waited for, it is not counted in
    # the phase that runs at the time.
    until [ -e "$beside_dir/release" ]; do sleep 1; done
  ) &
  beside_pid=$!
}
# Stops the builds run beside, with everything they started, and reaps
# them (their processor time is then not counted in the next phase).
stop_beside() {
  kill_tree "$beside_pid"
  wait "$beside_pid" 2>/dev/null || true
  beside_pid=""
}
# Prints the output and times of a build started beside, and fails as it
# did. One still running is taken over in the foreground instead: in
# the idle class it gets next to no processor time while anything else runs
# on these processors, and on a machine busy with other work that is all the
# time. Ninja goes on from the objects built so far; the builds after it
# start beside again.
await_beside() {
  local name=$1 step=$2 start=$SECONDS status took cpu
  if [ ! -e "$beside_dir/$step.done" ] && [ -n "$beside_pid" ] && kill -0 "$beside_pid" 2>/dev/null; then
    stop_beside
    local started=$SECONDS
    read -r started 2>/dev/null <"$beside_dir/$step.started" || true
    echo "== ${name}: started beside the phases before it; taken over $(date -u +%H:%M:%S)"
    cat "$beside_dir/$step.log" 2>/dev/null || true
    rm -f "$beside_dir/$step.done"
    local rest=() step_found=0 each
    for each in "${beside[@]}"; do
      [ "$step_found" = 0 ] || rest+=("$each")
      [ "$each" != "$step" ] || step_found=1
    done
    run_phase "$name" "$step"
    phase_times[-1]+=", taken over after $(format_time $((start - started))) beside"
    start_beside "${rest[@]}"
    return 0
  fi
  echo "== ${name}: run beside the phases before it"
  cat "$beside_dir/$step.log" 2>/dev/null || true
  if ! read -r status took cpu 2>/dev/null <"$beside_dir/$step.done"; then
    echo "== ${name}: the background builds ended before it"
    return 1
  fi
  phase_times+=("$(printf '%-16s %s   (processor %s), beside' "$name" "$(format_time "$took")" "$(format_time "$cpu")")")
  echo "== ${name}: ${took} s (exit status ${status})"
  if [ "$step" = "${beside[-1]}" ]; then
    touch "$beside_dir/release"
    wait "$beside_pid" || true
    # Reaped: its number may be another process's from now on.
    beside_pid=""
  fi
  return "$status"
}

# The normal build keeps function names and line tables only as debug
# information (what a crash's stack shows): full information doubles the
# compile time of the Qt and gtest heavy sources. DROVANA_DEBUG_INFO=-g (or
# empty, for the build type's) gives a debugger more. clang builds it in four
# fifths of gcc's processor time (the tests' sources at -O0 in two thirds),
# and the cases run as fast; DROVANA_CC=gcc DROVANA_CXX=g++ builds it with gcc.
normal_build() {
  CC=${DROVANA_CC:-clang} CXX=${DROVANA_CXX:-clang++} build build "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--g1}"
}
# The benchmarks run from the normal build only. clang compiles the
# sanitized objects in two thirds of gcc's time. The sanitizers' reports
# need the line tables alone, and full debug information makes each of this
# build's compiler runs 5-8 % slower (DROVANA_DEBUG_INFO=-g gives a debugger
# more).
asan_build() {
  CC=clang CXX=clang++ build build-asan -DDROVANA_ASAN=ON -DDROVANA_BUILD_APP=OFF \
    -DDROVANA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--gline-tables-only}"
}
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDROVANA_FUZZ=ON \
    -DDROVANA_BUILD_TESTS=OFF -DDROVANA_BUILD_APP=ON &&
    cmake --build build-fuzz -j "$jobs" --target drovana_fuzz_targets
}
beside=()
[ "${DROVANA_SKIP_SANITIZERS:-0}" = 1 ] || beside+=(asan_build)
[ "${DROVANA_SKIP_FUZZ:-0}" = 1 ] || beside+=(fuzz_build)
start_beside "${beside[@]}"

run_phase "build" normal_build
# The programs' runs with all their cases in one process (label "whole")
# run under the sanitizers, their cases alone (label "case") here.
run_phase "test" run_tests build -LE whole
if [ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ]; then
  await_beside "build-asan" asan_build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_phase "test-asan" run_tests build-asan -LE '^case$'
fi
if [ "${DROVANA_SKIP_FUZZ:-0}" != 1 ]; then
  await_beside "build-fuzz" fuzz_build
  # Several targets write a file for each input and make it durable: on a
  # disk shared with other work they spent most of their time waiting for
  # it. Their scratch files go to memory where there is room, and as many
  # targets run at once as tests do.
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge 1048576 ]; then
    fuzz_tmp=$(mktemp -d /dev/shm/drovana-fuzz-XXXXXX)
  fi
  TMPDIR=${fuzz_tmp:-${TMPDIR:-/tmp}} run_phase "test-fuzz" \
    ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$test_jobs"
fi
