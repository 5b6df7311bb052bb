#!/usr/bin/env bash
# Builds the tree and runs every test: a normal build (clang), then a clang
# AddressSanitizer+UBSan build (skip it with DROVANA_SKIP_SANITIZERS=1), then
# a clang build of the fuzz targets alone (the library's and the
# application's), each run for a fixed number of inputs (skip it with
# DROVANA_SKIP_FUZZ=1). Each phase's time is printed as it ends, and all of
# them at the end.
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
# Processor seconds of the finished child processes so far (user + system):
# on a loaded machine a phase's time says more about the load than about
# the phase; its processor time does not.
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($14 + $15) / tick }' "/proc/$$/stat"
}
run_phase() {
  local name=$1; shift
  local start=$SECONDS cpu_start
  cpu_start=$(children_cpu)
  echo "== ${name}: started $(date -u +%H:%M:%S)"
  "$@"
  local took=$((SECONDS - start)) cpu=$(($(children_cpu) - cpu_start))
  phase_times+=("$(printf '%-16s %3d min %02d s   (processor %3d min %02d s)' "$name" $((took / 60)) \
    $((took % 60)) $((cpu / 60)) $((cpu % 60)))")
  echo "== ${name}: ${took} s"
}
report_times() {
  echo "== Phase times (total $((SECONDS / 60)) min $((SECONDS % 60)) s):"
  printf '   %s\n' "${phase_times[@]}"
}
fuzz_tmp=""
trap 'report_times; [ -z "$fuzz_tmp" ] || rm -rf "$fuzz_tmp"' EXIT

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}
run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 "$@"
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
run_phase "build" normal_build
# The programs' runs with all their cases in one process (label "whole")
# run under the sanitizers, their cases alone (label "case") here.
run_phase "test" run_tests build -LE whole
if [ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The benchmarks run from the normal build only. clang compiles the
  # sanitized objects in two thirds of gcc's time. The sanitizers' reports
  # need the line tables alone, and full debug information makes each of
  # this build's compiler runs 5-8 % slower (DROVANA_DEBUG_INFO=-g gives a
  # debugger more).
  asan_build() {
    CC=clang CXX=clang++ build build-asan -DDROVANA_ASAN=ON -DDROVANA_BUILD_APP=OFF \
      -DDROVANA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
      "-DDROVANA_DEBUG_INFO=${DROVANA_DEBUG_INFO--gline-tables-only}"
  }
  run_phase "build-asan" asan_build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_phase "test-asan" run_tests build-asan -LE '^case$'
fi
if [ "${DROVANA_SKIP_FUZZ:-0}" != 1 ]; then
  fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDROVANA_FUZZ=ON \
      -DDROVANA_BUILD_TESTS=OFF -DDROVANA_BUILD_APP=ON
    cmake --build build-fuzz -j "$jobs" --target drovana_fuzz_targets
  }
  run_phase "build-fuzz" fuzz_build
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
