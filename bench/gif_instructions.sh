#!/usr/bin/env bash
# Instructions of the GIF encoder and of the whole run, by callgrind (counts
# that do not depend on the machine's load), for each panorama given: one
# run of `globespin PANORAMA` on one processor (taskset -c 0, so that a large
# JPEG is decoded by one decoder), with callgrind's counters dumped as
# EncodeGifAnimation starts and as its last step, LayOutGifFile, returns
# (callgrind misses the return of EncodeGifAnimation itself). Prints millions of
# instructions per panorama (the encoder, its threads together, and the run)
# and their sums.
#
#   bench/gif_instructions.sh [-b BUILD_DIR] PANORAMA...   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ "${1:-}" = -b ]; then build=$2; shift 2; fi
globespin=$(cd "$build" && pwd)/bin/globespin
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/install-deps.sh)"; exit 1; }
[ $# -gt 0 ] || { echo "usage: $0 [-b BUILD_DIR] PANORAMA..."; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The instructions of one callgrind dump file.
total() { awk '/^totals:/ {print $2}' "$1"; }

printf '%-28s %12s %12s\n' input encoder_M run_M
sum_enc=0 sum_run=0
for pano in "$@"; do
  name=$(basename "$pano")
  rm -rf "$work/run" && mkdir "$work/run"
  cp "$pano" "$work/run/$name"
  (cd "$work/run" &&
    taskset -c 0 valgrind --tool=callgrind --callgrind-out-file="$work/run/cg" \
      --dump-before='globespin::gif::EncodeGifAnimation*' \
      --dump-after='globespin::gif::LayOutGifFile*' \
      "$globespin" "$name" >/dev/null 2>"$work/run/log")
  # Dumps: .1 up to the encoder's start, .2 the encoder, then the rest.
  enc=$(total "$work/run/cg.2")
  run=0
  for f in "$work"/run/cg*; do run=$((run + $(total "$f"))); done
  awk -v n="$name" -v e="$enc" -v r="$run" \
    'BEGIN { printf "%-28s %12.1f %12.1f\n", n, e / 1e6, r / 1e6 }'
  sum_enc=$((sum_enc + enc)) sum_run=$((sum_run + run))
done
awk -v e="$sum_enc" -v r="$sum_run" \
  'BEGIN { printf "%-28s %12.1f %12.1f\n", "sum", e / 1e6, r / 1e6 }'
