#!/usr/bin/env bash
# Whole runs of globespin against djpeg on the same JPEG panoramas, made from
# the shipped sample at 2048x1024, 4000x2000, 8192x4096 and 12000x6000
# (baseline JPEG, 4:2:0, quality 90, as cameras write them). Prints median
# times and their ratio, mean CPU times (user + system) and their ratio, and
# peak memory against the bound the working images set
# (2.5 x (W/4) x (H/4) x 3 bytes + 40 MB: the working image, a quarter of
# the panorama each way).
#
#   bench/end_to_end.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
globespin="$build/bin/globespin"
for tool in hyperfine djpeg convert /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-11s %9s %9s %7s %9s %9s %7s %9s %9s %7s\n' input djpeg_ms globespin_ms ratio \
  djpeg_cpu ours_cpu ratio peak_MB bound_MB holds
for size in 2048x1024 4000x2000 8192x4096 12000x6000; do
  pano="$work/pano-$size.jpg"
  convert "$root/samples/taj-mahal.jpg" -resize "${size}!" -quality 90 \
    -sampling-factor 2x2 -interlace none "$pano"
  hyperfine -N --warmup 2 --runs 10 --export-csv "$work/t.csv" \
    "djpeg -outfile /dev/null $pano" "$globespin $pano" >/dev/null
  djpeg_ms=$(awk -F, 'NR==2 {printf "%.1f", $4 * 1000}' "$work/t.csv")
  ours_ms=$(awk -F, 'NR==3 {printf "%.1f", $4 * 1000}' "$work/t.csv")
  djpeg_cpu=$(awk -F, 'NR==2 {printf "%.1f", ($5 + $6) * 1000}' "$work/t.csv")
  ours_cpu=$(awk -F, 'NR==3 {printf "%.1f", ($5 + $6) * 1000}' "$work/t.csv")
  peak_kb=$(/usr/bin/time -f %M "$globespin" "$pano" 2>&1 >/dev/null | tail -1)
  w=${size%x*}; h=${size#*x}
  awk -v d="$djpeg_ms" -v g="$ours_ms" -v dc="$djpeg_cpu" -v gc="$ours_cpu" \
      -v p="$peak_kb" -v w="$w" -v h="$h" -v s="$size" 'BEGIN {
    bound = 2.5 * int(w / 4) * int(h / 4) * 3 / 1e6 + 40
    printf "%-11s %9.1f %9.1f %7.2f %9.1f %9.1f %7.2f %9.1f %9.1f %7s\n", s, d, g, g / d,
           dc, gc, gc / dc, p / 1000, bound,
           (p / 1000 <= bound) ? "yes" : "no"
  }'
done
