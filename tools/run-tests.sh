#!/usr/bin/env bash
# Builds the tree and runs every test: a normal build, then an
# AddressSanitizer+UBSan build (skip it with DROVANA_SKIP_SANITIZERS=1), then
# a clang build of the fuzz targets alone (the library's and the
# application's), each run for a fixed number of inputs (skip it with
# DROVANA_SKIP_FUZZ=1).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

build_and_test build
if [ "${DROVANA_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-asan -DDROVANA_ASAN=ON -DDROVANA_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Debug
fi
if [ "${DROVANA_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDROVANA_FUZZ=ON \
    -DDROVANA_BUILD_TESTS=OFF -DDROVANA_BUILD_APP=ON
  cmake --build build-fuzz -j "$jobs" --target drovana_fuzz_targets
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"
fi
