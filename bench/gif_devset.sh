#!/usr/bin/env bash
# The GIF quality benchmark over a varied development set: gif_quality
# --alternatives on each panorama, which prints globespin's size and PSNR and
# its PSNR minus the frontier's at equal size (one libimagequant palette
# through gifsicle's lossy recompression), and every other output format
# beside the GIF with its goals (the formats table; --formats LIST after --
# chooses), per panorama and on average.
#
# The set, made once into the cache directory:
#   taj-mahal, jordan-pond   the two shipped photographs (samples/)
#   jordan-pond-grey         a grey image
#   taj-mahal-dim            a dim indoor-like exposure: the photograph at
#                            -2.5 EV with sensor-like noise
#   synth-gradients          smooth colour gradients (banding)
#   synth-plasma             a seeded plasma fractal (fine colour texture)
#   synth-flat               the plasma posterised to flat areas with edges
#   synth-checker            a coloured checkerboard (hard edges)
#   earth, mars, jupiter,    equirectangular planet textures from Debian's
#   io, moon, milkyway       stellarium-data (colour maps, a grey map, the
#                            dark sky)
#
#   bench/gif_devset.sh [BUILD_DIR] [-- GIF_QUALITY_OPTIONS...]
#
# stellarium-data (about 250 MB) is fetched with apt-get download and
# unpacked into the cache, not installed. The cache is
# ${GLOBESPIN_DEVSET:-/var/tmp/globespin-devset}; the frontier's points are
# kept in its frontier/ directory (remove it to measure them anew).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ $# -gt 0 ] && [ "$1" != -- ]; then build=$1; shift; fi
[ "${1:-}" = -- ] && shift
build=$(cd "$build" && pwd)
for tool in convert gifsicle dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh)"; exit 1; }
done
set_dir=${GLOBESPIN_DEVSET:-/var/tmp/globespin-devset}
mkdir -p "$set_dir"

make_input() {  # NAME COMMAND...: runs COMMAND with $out set, once
  local out="$set_dir/$1"; shift
  [ -s "$out" ] && return 0
  "$@" "$out.tmp.${out##*.}" && mv "$out.tmp.${out##*.}" "$out"
}
copy() { cp "$1" "$2"; }
make_input taj-mahal.jpg copy "$root/samples/taj-mahal.jpg"
make_input jordan-pond.jpg copy "$root/samples/jordan-pond.jpg"
make_input jordan-pond-grey.jpg convert "$root/samples/jordan-pond.jpg" \
  -colorspace Gray -quality 92
make_input taj-mahal-dim.jpg convert "$root/samples/taj-mahal.jpg" \
  -evaluate Multiply 0.18 -seed 7 -attenuate 0.25 +noise Gaussian -quality 92
make_input synth-gradients.png convert -size 2048x1024 xc: -sparse-color \
  Bilinear '0,0 #d02010 2047,0 #1030d0 0,1023 #f0e080 2047,1023 #103010'
make_input synth-plasma.png convert -seed 11 -size 2048x1024 plasma:
make_input synth-flat.png convert -seed 13 -size 2048x1024 plasma: \
  -blur 0x8 -posterize 5
make_input synth-checker.png convert -size 256x128 pattern:checkerboard \
  -scale 800% -fill '#3070c0' -tint 60 -fill '#e0a020' -draw 'rectangle 0,400 2047,600'

stellarium=(earth_cmap.png mars.png jupiter.png io.png moon_4k.jpg milkyway.png)
if [ ! -s "$set_dir/milkyway.png" ]; then
  unpack=$(mktemp -d)
  trap 'rm -rf "$unpack"' EXIT
  (cd "$unpack" && apt-get download -q stellarium-data >/dev/null &&
    dpkg-deb -x stellarium-data_*.deb tree)
  for name in "${stellarium[@]}"; do
    cp "$(find "$unpack/tree" -path '*textures*' -name "$name" | head -1)" "$set_dir/"
  done
fi

inputs=("$set_dir"/taj-mahal.jpg "$set_dir"/jordan-pond.jpg
        "$set_dir"/jordan-pond-grey.jpg "$set_dir"/taj-mahal-dim.jpg
        "$set_dir"/synth-*.png)
for name in "${stellarium[@]}"; do inputs+=("$set_dir/$name"); done
"$build/bin/gif_quality" --alternatives --frontier-cache "$set_dir/frontier" \
  "$@" "${inputs[@]}"
