#!/usr/bin/env bash
# Builds the tree and runs every test, in three phases, all with clang:
#   build, test            the normal build and its tests (those the
#                          sanitizer phase runs only there, when it runs);
#   build-asan, test-asan  the library under AddressSanitizer+UBSan and its
#                          tests, the unit programs whole (their cases alone
#                          ran in the normal phase); DROVANA_SKIP_SANITIZERS=1
#                          leaves it out;
#   build-fuzz, test-fuzz  the fuzz targets, the library's and the
#                          application's, each run for a fixed number of
#                          inputs; DROVANA_SKIP_FUZZ=1 leaves it out.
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
# Processor seconds of this shell's finished children (user + system).
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / tick }' /proc/$$/stat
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
trap report_times EXIT

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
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

# Debug information is function names and line tables only (what a crash's
# stack and the sanitizers' reports show): full information doubles the
# compile time. DROVANA_DEBUG_INFO=-g gives a debugger more.
targets=(all)
run_phase build configure_and_build build "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--g1}"
# The library's programs run whole (label "sanitized") in the sanitizer
# phase, where a fault shows more: the normal phase runs their cases alone.
leave_to_sanitizers=()
if [ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ]; then
  leave_to_sanitizers=(-LE '^sanitized$')
fi
run_phase test run_tests build "${leave_to_sanitizers[@]}"

if [ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ]; then
  run_phase build-asan configure_and_build build-asan -DDROVANA_ASAN=ON -DDROVANA_BUILD_APP=OFF \
    -DDROVANA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--gline-tables-only}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_phase test-asan run_tests build-asan -LE '^case$'
fi

if [ "${DROVANA_SKIP_FUZZ:-0}" != 1 ]; then
  targets=(drovana_fuzz_targets)
  run_phase build-fuzz configure_and_build build-fuzz -DDROVANA_FUZZ=ON -DDROVANA_BUILD_TESTS=OFF \
    -DDROVANA_BUILD_APP=ON
  # Several targets write a file for each input and make it durable: their
  # scratch files go to memory where there is room.
  fuzz_tmp=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge 1048576 ]; then
    fuzz_tmp=$(mktemp -d /dev/shm/drovana-fuzz-XXXXXX)
    trap 'rm -rf "$fuzz_tmp"; report_times' EXIT
  fi
  TMPDIR=$fuzz_tmp run_phase test-fuzz ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$test_jobs"
fi
