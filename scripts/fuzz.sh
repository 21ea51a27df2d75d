#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each for SECONDS seconds
# (default 60) on a copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DGLOBESPIN_FUZZ=ON \
  -DGLOBESPIN_TESTS=OFF -DGLOBESPIN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in load xmp frames; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target/"
  echo "== fuzz_$target for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1 build-fuzz/bin/fuzz_"$target" \
    -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 \
    -print_final_stats=1 -artifact_prefix="$work/crash-" "$work/$target" 2>&1 |
    grep -E '^(stat::|Done|==[0-9]+==ERROR|SUMMARY)' || true
  if ls "$work"/crash-* >/dev/null 2>&1; then
    mkdir -p build-fuzz/crashes && cp "$work"/crash-* build-fuzz/crashes/
    echo "fuzz_$target found a crash: build-fuzz/crashes/"; exit 1
  fi
done
