#!/usr/bin/env bash
# Installs what is missing, builds globespin and runs every check:
#   format      clang-format, and shellcheck and a syntax check of the
#               scripts
#   test        the test suite, built with warnings as errors
#   sanitizers  the test suite again under AddressSanitizer and
#               UndefinedBehaviorSanitizer
#   fallbacks   the test suite built with every platform speed-up off, and
#               configuring where a speed-up cannot be had
#   bench       one short run of the benchmarks (not a measurement)
#   fuzz        FUZZ_SECONDS (default 60) of fuzzing per target
#   cluster     the Slurm and Celery recipes end to end (cluster/test.sh)
#
#   scripts/test.sh [--skip STEP[,STEP...]]
#
# Safe to re-run: installed packages and up-to-date builds are left as they
# are.
set -euo pipefail
cd "$(dirname "$0")/.."
skip=,
while [ $# -gt 0 ]; do
  case "$1" in
    --skip) skip=",$2,"; shift 2 ;;
    *) echo "usage: $0 [--skip STEP[,STEP...]]" >&2; exit 2 ;;
  esac
done
wanted() { [[ "$skip" != *",$1,"* ]]; }
jobs=$(nproc)

scripts/install-deps.sh check

# The tracked sources, or every source below the tree when this is not a git
# checkout (an unpacked archive).
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files "$@"
  else
    local patterns=() p
    # A pattern with a folder in it matches the whole path, as git's does.
    for p in "$@"; do
      if [[ $p == */* ]]; then patterns+=(-o -path "./$p"); else patterns+=(-o -name "$p"); fi
    done
    find . -path './build*' -prune -o -type f \( -false "${patterns[@]}" \) -print
  fi
}

if wanted format; then
  echo "== clang-format ($(clang-format --version | grep -o 'version [0-9.]*'))"
  sources '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
  sources '*.sh' | xargs bash -n
  bash -n .ci/run
  echo "== shellcheck ($(shellcheck --version | sed -n 's/^version: //p'))"
  # -x follows the files the scripts source (named from the top folder).
  { sources 'scripts/*.sh' 'cluster/*.sh'; echo .ci/run; } | xargs shellcheck -x
fi

if wanted test; then
  echo "== build and test"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLOBESPIN_WERROR=ON \
    -DGLOBESPIN_TESTS=ON -DGLOBESPIN_BENCH=ON >/dev/null
  cmake --build build -j"$jobs"
  ctest --test-dir build -j"$jobs" --output-on-failure
fi

if wanted sanitizers; then
  echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGLOBESPIN_WERROR=ON \
    -DGLOBESPIN_SANITIZE=ON -DGLOBESPIN_TESTS=ON -DGLOBESPIN_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs" --output-on-failure
fi

if wanted fallbacks; then
  scripts/check-fallbacks.sh
fi

if wanted bench; then
  echo "== benchmark smoke run (not a measurement)"
  cmake -S . -B build -DGLOBESPIN_BENCH=ON >/dev/null
  cmake --build build -j"$jobs" --target stage_bench gif_quality
  # Google Benchmark 1.8 and later want the time with its unit (and warn at
  # every benchmark without one); 1.7 takes a bare number of seconds.
  min_time=0.01
  if build/bin/stage_bench --help | grep -q '<float>s'; then min_time=0.01s; fi
  build/bin/stage_bench --benchmark_min_time="$min_time"
  build/bin/gif_quality samples/taj-mahal.jpg
fi

if wanted fuzz; then
  echo "== fuzzing, briefly"
  scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi

if wanted cluster && [ -x cluster/test.sh ]; then
  echo "== cluster recipes end to end"
  cmake --build build -j"$jobs" --target globespin globespin_imread
  cluster/test.sh "$PWD/build/bin/globespin"
fi
echo "== every check passed"
