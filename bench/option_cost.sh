#!/usr/bin/env bash
# What an option costs a single file: `globespin a.jpg` (the single run),
# `globespin --quiet a.jpg` (a batch of one) and `globespin --poster a.jpg`
# (a batch of one that also writes the PNG still), run in turn, round after
# round, so that the machine's drift falls on each alike. Prints each one's
# median wall time and its ratio to the single run's, at 2048x1024 and
# 8192x4096 (made from the shipped sample, baseline JPEG, quality 90).
# The poster's own cost (encoding and writing 88x66 pixels) is part of the
# last ratio.
#
#   bench/option_cost.sh [BUILD_DIR] [ROUNDS] [CPUS]
#       (default: build, 30 rounds, every CPU; CPUS as taskset -c takes it,
#       such as 2,3 for two cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-30}
cpus=${3:-}
globespin="$build/bin/globespin"
for tool in convert taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-10s %10s %10s %7s %10s %7s\n' input single_ms quiet_ms ratio poster_ms ratio
for size in 2048x1024 8192x4096; do
  pano="$work/pano-$size.jpg"
  convert "$root/samples/taj-mahal.jpg" -resize "${size}!" -quality 90 \
    -sampling-factor 2x2 -interlace none "$pano"
  : > "$work/single" ; : > "$work/quiet"; : > "$work/poster"
  for ((r = 0; r < rounds + 2; ++r)); do
    for kind in single quiet poster; do
      case $kind in
        single) args=("$pano") ;;
        quiet) args=(--quiet "$pano") ;;
        poster) args=(--poster "$pano") ;;
      esac
      start=$EPOCHREALTIME
      "${pin[@]}" "$globespin" "${args[@]}" >/dev/null
      end=$EPOCHREALTIME
      # The first two rounds warm the caches.
      ((r < 2)) || awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) * 1000 }' >> "$work/$kind"
    done
  done
  single=$(median < "$work/single")
  quiet=$(median < "$work/quiet")
  poster=$(median < "$work/poster")
  awk -v s="$single" -v q="$quiet" -v p="$poster" -v n="$size" 'BEGIN {
    printf "%-10s %10.1f %10.1f %7.3f %10.1f %7.3f\n", n, s, q, q / s, p, p / s
  }'
done
