#!/usr/bin/env bash
# Builds the tree and runs every test, in two phases, both with clang:
#   build, test            the normal build and its tests (but those the
#                          sanitizer phase runs, when it runs; one relay
#                          transfer runs in both, full-sized here), with
#                          the replays of the application's fuzz seeds;
#   build-asan, test-asan  the library under AddressSanitizer+UBSan and its
#                          tests, the unit programs whole (their cases alone
#                          and the runner's own test ran in the normal
#                          phase), with the replays of the library's fuzz
#                          seeds;
#                          DROVANA_SKIP_SANITIZERS=1 leaves it out.
# The search for new fuzz inputs is not a test: tools/fuzz.sh.
# On four processors or fewer the sanitizer build starts at once, beside the
# normal build and its tests, at the lowest priority (SCHED_IDLE, else nice
# 19): it takes a processor only while the normal phase leaves it unused (its
# tests wait on peers, stand-ins and timers much of the time) and never holds
# up a test that is ready to run; what is left of it when the normal phase
# ends goes on at the normal priority. Its output is kept in
# build-asan/ci-build.log and shown when its tests start.
# Each phase's time and processor time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Many tests wait (on peers, stand-ins, timers) more than they compute: half
# as many again as there are processors keeps them busy, and six at least.
test_jobs=$((jobs + (jobs + 1) / 2))
[ "$test_jobs" -ge 6 ] || test_jobs=6
export QT_QPA_PLATFORM=offscreen
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CC=clang CXX=clang++

phase_times=()
# Processor seconds of the finished children (user + system) of this shell,
# or of the shell whose process id is given (a subshell's, which a command
# substitution cannot name itself).
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / tick }' "/proc/${1:-$$}/stat"
}
run_phase() {
  local name=$1 start=$SECONDS cpu_start
  shift
  cpu_start=$(children_cpu)
  echo "== ${name}: started $(date -u +%H:%M:%S)"
  "$@"
  phase_times+=("$(printf '%-11s %5d s   (processor %5d s)' "$name" $((SECONDS - start)) \
    $(($(children_cpu) - cpu_start)))")
}
report_times() {
  echo "== Phase times (total ${SECONDS} s):"
  printf '   %s\n' "${phase_times[@]}"
}

# Builds started beside the rest (start_beside) and what became of them.
beside_pids=()
stop_beside() {
  local pid
  for pid in "${beside_pids[@]}"; do
    kill_tree "$pid"
  done
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do
    kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}
on_exit() {
  stop_beside
  report_times
}
trap on_exit EXIT

# start_beside <name> <build dir> <configure options...>: configures and
# builds in the background at the lowest priority; its time is kept in
# <build dir>/ci-build.time.
start_beside() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  rm -f "$dir/ci-build.time"
  (
    trap - EXIT
    self=$BASHPID
    chrt -i -p 0 "$self" >/dev/null 2>&1 || renice -n 19 -p "$self" >/dev/null
    start=$SECONDS cpu_start=$(children_cpu "$self")
    echo "== ${name}: started $(date -u +%H:%M:%S), beside the others"
    configure_and_build "$dir" "$@"
    printf '%-11s %5d s   (processor %5d s, beside the others)' "$name" $((SECONDS - start)) \
      $(($(children_cpu "$self") - cpu_start)) > "$dir/ci-build.time"
  ) > "$dir/ci-build.log" 2>&1 &
  beside_pids+=($!)
  last_beside=$!
}
# lift_priority <pid>: the process and those it started back at the normal
# priority, the process first: what it starts from then on has its priority.
lift_priority() {
  local child
  chrt -a -o -p 0 "$1" >/dev/null 2>&1 || true
  renice -n 0 -p "$1" >/dev/null 2>&1 || true
  for child in $(pgrep -P "$1" || true); do
    lift_priority "$child"
  done
}
# finish_beside <name> <pid> <build dir>: waits for that build, shows its
# output, and fails when it failed. What is left of it is what the next
# phase waits for: at the lowest priority any other work on the machine's
# processors (another user's too) would hold it up for as long as it runs.
finish_beside() {
  local name=$1 pid=$2 dir=$3 status=0
  echo "== ${name}: waiting for the build beside the others"
  lift_priority "$pid"
  wait "$pid" || status=$?
  # Ended and reaped: its number may be another process's from now on.
  local kept=() other
  for other in "${beside_pids[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  beside_pids=("${kept[@]}")
  cat "$dir/ci-build.log"
  if [ "$status" != 0 ] || [ ! -f "$dir/ci-build.time" ]; then
    echo "== ${name} failed (status ${status})"
    return 1
  fi
  phase_times+=("$(cat "$dir/ci-build.time")")
}

# configure_and_build <build dir> <configure options...>
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}
# A fresh build has no record of its tests' times, and ctest would start
# its entries in the order they are listed, the runs of each case alone of
# the largest programs (a minute and more) among the last, to run alone at
# the end. tests/ctest-costs.txt holds the times of a CI run (ctest's own
# record, CTestCostData.txt, with no failed entry): with it the longest
# start first. ctest keeps its record up to date from then on.
seed_test_costs() {
  local record=$1/Testing/Temporary/CTestCostData.txt
  if [ ! -e "$record" ] && [ -f tests/ctest-costs.txt ]; then
    mkdir -p "$(dirname "$record")"
    cp tests/ctest-costs.txt "$record"
  fi
}
run_tests() {
  local dir=$1
  shift
  seed_test_costs "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 "$@"
}

# The sanitizer build's debug information is line tables only, what its
# reports show: full information doubles the compile time. The normal build
# has none: nothing in a run reads it (a crash shows its signal, and a stack
# the library prints names its functions by the symbol table), and line
# tables took a tenth of that build's compile time. DROVANA_DEBUG_INFO
# (-g, -g1) gives a debugger more.
asan_options=(-DDROVANA_ASAN=ON -DDROVANA_BUILD_APP=OFF -DDROVANA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--gline-tables-only}")
sanitizers=$([ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ] && echo 1 || echo 0)
# The build beside the normal phase pays on a few processors, where its
# tests leave much of them idle (two busy cores: 0.95-0.97 of the time);
# on many it slowed the tests more than it gained (eight: 498 s against
# 473). DROVANA_BUILDS_BESIDE=0 or 1 chooses.
beside=${DROVANA_BUILDS_BESIDE:-$([ "$jobs" -le 4 ] && echo 1 || echo 0)}
asan_pid=
if [ "$beside" = 1 ] && [ "$sanitizers" = 1 ]; then
  start_beside build-asan build-asan "${asan_options[@]}"
  asan_pid=$last_beside
fi

# With the sanitizer phase, each case of the library's unit programs runs
# there, once (whole, and alone those a whole run cannot take): the normal
# build leaves those programs out.
library_unit_tests=$([ "$sanitizers" = 1 ] && echo OFF || echo ON)
run_phase build configure_and_build build "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--g0}" \
  "-DDROVANA_LIBRARY_UNIT_TESTS=${library_unit_tests}"
# The library's programs run whole (label "sanitized") in the sanitizer
# phase, where a fault shows more: the normal phase runs the rest.
leave_to_sanitizers=()
if [ "$sanitizers" = 1 ]; then
  leave_to_sanitizers=(-LE '^sanitized$')
fi
run_phase test run_tests build "${leave_to_sanitizers[@]}"

if [ "$sanitizers" = 1 ]; then
  if [ -n "$asan_pid" ]; then
    finish_beside build-asan "$asan_pid" build-asan
  else
    run_phase build-asan configure_and_build build-asan "${asan_options[@]}"
  fi
  # The cases each alone and the runner's own test ran in the normal phase.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_phase test-asan run_tests build-asan -LE '^(case|runner)$'
fi

