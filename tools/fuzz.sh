#!/usr/bin/env bash
# Searches for inputs that break a parser of outside input: builds the fuzz
# targets (tests/fuzz/, clang with libFuzzer, AddressSanitizer and UBSan) in
# build-fuzz/ and runs each for a fixed number of new inputs from its seeds
# (DROVANA_FUZZ_RUNS for the library's, DROVANA_APP_FUZZ_RUNS for the
# application's: CMake options, 5000 and 1000). Each run's inputs differ.
# A failure names the target and leaves the input that broke it as crash-*
# in build-fuzz/tests/fuzz; once mended, the input belongs in the target's
# seeds (tests/fuzz/corpus/<target>/), whose replays are tests.
#   tools/fuzz.sh [ctest options...]   e.g. -R fuzz_app_peer_texts
set -euo pipefail
cd "$(dirname "$0")/.."
export CC=clang CXX=clang++
jobs=$(nproc)
cmake -S . -B build-fuzz -G Ninja -DDROVANA_FUZZ=ON -DDROVANA_BUILD_TESTS=OFF -DDROVANA_BUILD_APP=ON
cmake --build build-fuzz -j "$jobs" --target drovana_fuzz_targets
# Several targets write a file for each input and make it durable: their
# scratch files go to memory where there is room.
scratch=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge 1048576 ]; then
  scratch=$(mktemp -d /dev/shm/drovana-fuzz-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
fi
TMPDIR=$scratch ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs" "$@"
