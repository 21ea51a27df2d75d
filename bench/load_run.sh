#!/usr/bin/env bash
# Runs globespin over COUNT generated panoramas (default 300) with JOBS
# files at once (default: the number of cores), then checks every output: a
# complete GIF of 60 frames, no temporary files, no failures. Prints files
# per second, the wall and CPU time per file, and the largest peak memory of
# a process.
#
# MODE xargs (the default) runs one process per file, JOBS at once, through
# xargs -P; MODE batch runs one process for the whole set,
# `globespin --quiet -j JOBS --files-from -`, fed by find -print0.
#
#   bench/load_run.sh [COUNT] [JOBS] [BUILD_DIR] [MODE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-300}
jobs=${2:-$(nproc)}
build=$(cd "${3:-$root/build}" && pwd)
mode=${4:-xargs}
case "$mode" in xargs|batch) ;; *) echo "MODE is xargs or batch" >&2; exit 2 ;; esac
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

# Each process's peak memory (KB) and CPU seconds (user, system) land in a
# .mem file.
start=$(date +%s.%N)
if [ "$mode" = xargs ]; then
  find "$work" -name 'pano*' -print0 |
    xargs -0 -n1 -P"$jobs" sh -c \
      '/usr/bin/time -f "%M %U %S" -o "$1.mem" '"$build"'/bin/globespin "$1" > "$1.out" || echo "$1" >> '"$work"'/failed' sh
else
  find "$work" -name 'pano*' -print0 |
    /usr/bin/time -f "%M %U %S" -o "$work/batch.mem" \
      "$build/bin/globespin" --quiet -j "$jobs" --files-from - > "$work/batch.out" ||
    grep -v ': generated image(' "$work/batch.out" >> "$work/failed" || true
fi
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
peak=$(cat "$work"/*.mem | awk '{print $1}' | sort -n | tail -1)
cpu=$(cat "$work"/*.mem | awk '{c += $2 + $3} END {print c}')
awk -v n="$count" -v s="$start" -v e="$end" -v j="$jobs" -v p="$peak" \
    -v c="$cpu" -v m="$mode" \
    -v f="$failed" -v b="$bad" -v g="$gifs" -v t="$temps" 'BEGIN {
  printf "%d files, %s, %d at once: %.1f files/s, wall %.1f ms and CPU %.1f ms per file, peak memory per process %.1f MB\n",
         n, m, j, n / (e - s), 1000 * (e - s) / n, 1000 * c / n, p / 1000
  printf "failures %d, GIFs %d, GIFs without 60 frames %d, temporary files left %d\n", f, g, b, t
}'
[ "$failed" -eq 0 ] && [ "$bad" -eq 0 ] && [ "$gifs" -eq "$count" ] && [ "$temps" -eq 0 ]
