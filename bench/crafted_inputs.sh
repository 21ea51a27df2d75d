#!/usr/bin/env bash
# What hostile inputs cost: runs globespin once on each crafted file of the
# bad-input table (made by build/bin/make_crafted_inputs), on FIFOs, on a
# JPEG with EXIF orientation 6 and on real panoramas (progressive and
# baseline JPEG, lossy and lossless WebP, BMP, PPM, interlaced PNG, Radiance
# HDR, LZW TIFF in strips and tiles), and prints for each the wall time and
# peak memory
# (/usr/bin/time), the exit status and the last line of output. The hostile
# metadata files (xmp-*, icc-*, gpano-*) are run with --gpano --srgb.
#
#   bench/crafted_inputs.sh [BUILD_DIR] [PANORAMA]
#       (defaults: build, samples/taj-mahal.jpg)
#
# BUILD_DIR holds the programs in bin/ or directly (an installed or saved
# copy of the binaries, such as an earlier build to compare with); the
# crafted files are made by this tree's build/bin/make_crafted_inputs (the
# table as this tree has it), or by BUILD_DIR's when there is none. GLOBESPIN_BENCH_ONLY=REGEX runs only the inputs whose names
# match.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pano=${2:-$root/samples/taj-mahal.jpg}
bin=$build/bin
[ -x "$bin/globespin" ] || bin=$build
globespin="$bin/globespin"
make_inputs=$root/build/bin/make_crafted_inputs
[ -x "$make_inputs" ] || make_inputs=$bin/make_crafted_inputs
for tool in convert /usr/bin/time timeout awk; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$make_inputs" "$work" "$pano"
# Real panoramas of 16000x8000, 4:2:0, quality 90, as cameras write them.
convert "$pano" -scale '16000x8000!' "$work/big.ppm"
for kind in plane none; do
  convert "$work/big.ppm" -quality 90 -sampling-factor 2x2 -interlace "$kind" \
    "$work/real-$([ $kind = plane ] && echo progressive || echo baseline)-16000x8000.jpg"
done
# A large lossy WebP (ImageMagick's default policy caps an image at 128
# million pixels), a lossless one at the edge of the decode budget, and a
# BMP the general decoder reads whole.
convert "$work/big.ppm" -quality 90 "$work/real-lossy-16000x8000.webp"
convert "$work/big.ppm" -scale '5000x2500!' -define webp:lossless=true \
  -define webp:method=0 "$work/real-lossless-5000x2500.webp"
convert "$work/big.ppm" -scale '4000x2000!' "$work/real-4000x2000.bmp"
# Real TIFFs of 8192x4096, LZW, in strips and in tiles of 256x256, which
# libtiff streams.
convert "$pano" -resize '8192x4096!' -compress lzw "$work/real-lzw-8192x4096.tif"
convert "$pano" -resize '8192x4096!' -compress lzw \
  -define tiff:tile-geometry=256x256 "$work/real-tiled-8192x4096.tif"
# Panoramas at 8192x4096 in the uncompressed formats and as an interlaced
# PNG, and a Radiance HDR at the size HDR panoramas commonly come in.
rm "$work/big.ppm"
convert "$pano" -resize '8192x4096!' "$work/real-8192x4096.ppm"
convert "$work/real-8192x4096.ppm" "$work/real-8192x4096.bmp"
convert "$work/real-8192x4096.ppm" -interlace PNG \
  "$work/real-interlaced-8192x4096.png"
convert "$pano" -resize '4096x2048!' "$work/real-4096x2048.hdr"
convert "$pano" -resize '4000x2000!' "$work/feed.png"
mkfifo "$work/fifo-no-writer" "$work/fifo-fed-png" "$work/fifo-fed-jpeg"
fifos=(fifo-no-writer fifo-fed-png fifo-fed-jpeg)

printf '%-36s %10s %8s %8s %6s  %s\n' input bytes seconds peak_MB status "last line"
run() {
  local name=$1 bytes=$2
  local t; t=$(mktemp)
  local options=()
  [[ $name =~ ^(xmp|icc|gpano)- ]] && options=(--quiet -j1 --gpano --srgb)
  set +e
  ( cd "$work" && timeout 600 /usr/bin/time -f '%e %M' -o "$t" \
      "$globespin" "${options[@]}" "$name" >"$work/out" 2>"$work/err" )
  local status=$?
  set -e
  # The last line: /usr/bin/time puts a note of a failed status before it.
  read -r seconds peak_kb < <(tail -n1 "$t")
  printf '%-36s %10s %8s %8s %6s  %s%s\n' "$name" "$bytes" "$seconds" \
    "$(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1000 }')" "$status" \
    "$(tail -n1 "$work/out")" \
    "$([ -s "$work/err" ] && echo '  (stderr not empty)')"
  rm -f "$t" "$work/$name.thumbnail.gif"
}
for f in "$work"/*; do
  name=$(basename "$f")
  case $name in out|err|feed.png|fifo-*) continue ;; esac
  [[ $name =~ ${GLOBESPIN_BENCH_ONLY:-.} ]] || continue
  run "$name" "$(stat -c %s "$f")"
done
# A writer blocks until its FIFO has a reader: each is started only when
# its FIFO is run.
declare -A feeds=([fifo-fed-png]="$work/feed.png" [fifo-fed-jpeg]="$pano")
for name in "${fifos[@]}"; do
  [[ $name =~ ${GLOBESPIN_BENCH_ONLY:-.} ]] || continue
  if [ -n "${feeds[$name]:-}" ]; then
    ( timeout 10 cat "${feeds[$name]}" >"$work/$name" 2>/dev/null & )
  fi
  run "$name" fifo
done
