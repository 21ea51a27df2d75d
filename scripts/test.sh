#!/usr/bin/env bash
# Builds globespin and runs every check: formatting, the test suite with
# warnings as errors, the test suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, one short run of the benchmarks and a minute of
# fuzzing per target (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
git ls-files '*.sh' .ci/run | xargs bash -n

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLOBESPIN_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGLOBESPIN_WERROR=ON \
  -DGLOBESPIN_SANITIZE=ON -DGLOBESPIN_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

echo "== benchmark smoke run (not a measurement)"
build/bin/stage_bench --benchmark_min_time=0.01
build/bin/gif_quality samples/taj-mahal.jpg

echo "== fuzzing, briefly"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
