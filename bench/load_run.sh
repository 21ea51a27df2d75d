#!/usr/bin/env bash
# Runs globespin over COUNT generated panoramas (default 300) with JOBS
# processes at once (default: the number of cores), one file per process, as
# a batch would, then checks every output: a complete GIF of 60 frames, no
# temporary files, no failures. Prints files per second and the largest peak
# memory of a process.
#
#   bench/load_run.sh [COUNT] [JOBS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-300}
jobs=${2:-$(nproc)}
build=$(cd "${3:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Twenty distinct panoramas (sizes, crops, JPEG and PNG), copied to COUNT files.
for i in $(seq 0 19); do
  w=$((1024 + 256 * (i % 8))); h=$((w / 2))
  ext=jpg; [ $((i % 5)) -eq 4 ] && ext=png
  convert "$root/samples/taj-mahal.jpg" -roll +$((i * 97))+0 -resize "${w}x${h}!" \
    -quality 85 "$work/base$i.$ext"
done
for n in $(seq 1 "$count"); do
  b=$((n % 20)); ext=jpg; [ -f "$work/base$b.png" ] && ext=png
  cp "$work/base$b.$ext" "$work/pano$n.$ext"
done
rm "$work"/base*

start=$(date +%s.%N)
find "$work" -name 'pano*' -print0 |
  xargs -0 -n1 -P"$jobs" sh -c \
    '/usr/bin/time -f %M -o "$1.mem" '"$build"'/bin/globespin "$1" > "$1.out" || echo "$1" >> '"$work"'/failed' sh
end=$(date +%s.%N)

failed=0
[ -f "$work/failed" ] && failed=$(wc -l < "$work/failed")
bad=0
for gif in "$work"/pano*.thumbnail.gif; do
  frames=$(gifsicle --info "$gif" 2>/dev/null | head -1 | awk '{print $3}')
  [ "$frames" = 60 ] || bad=$((bad + 1))
done
gifs=$(ls "$work"/pano*.thumbnail.gif | wc -l)
temps=$(find "$work" -name '.globespin-*' | wc -l)
peak=$(cat "$work"/*.mem | sort -n | tail -1)
awk -v n="$count" -v s="$start" -v e="$end" -v j="$jobs" -v p="$peak" \
    -v f="$failed" -v b="$bad" -v g="$gifs" -v t="$temps" 'BEGIN {
  printf "%d files, %d processes at once: %.1f files/s, peak memory per process %.1f MB\n",
         n, j, n / (e - s), p / 1000
  printf "failures %d, GIFs %d, GIFs without 60 frames %d, temporary files left %d\n", f, g, b, t
}'
[ "$failed" -eq 0 ] && [ "$bad" -eq 0 ] && [ "$gifs" -eq "$count" ] && [ "$temps" -eq 0 ]
