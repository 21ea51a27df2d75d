#!/usr/bin/env bash
# Makes docs/gpano-partial-panorama.png, the README's picture of --gpano: the
# shipped sample cut to a partial panorama (306 of its 360 degrees, its rows
# 150 to 874) with Photo Sphere XMP (GPano) that says where the cut came
# from, and six frames (0, 10, ..., 50) of three runs, one row each:
#
#   1. the whole sample, as it is;
#   2. the partial panorama without --gpano: stretched round the sphere;
#   3. the partial panorama with --gpano: placed where it came from, black
#      elsewhere.
#
#   scripts/gpano-picture.sh [BUILD_DIR]     (default: build)
#
# Needs ImageMagick's convert.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
globespin=$build/bin/globespin
command -v convert >/dev/null || {
  echo "needs convert (scripts/install-deps.sh check)"
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sample is 2048x1024; 306 degrees of it are 1741 columns.
width=1741 height=724 left=300 top=150
convert "$root/samples/taj-mahal.jpg" -crop "${width}x${height}+${left}+${top}" \
  +repage -strip -quality 92 "$work/cut.jpg"
packet="<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF \
xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description \
rdf:about=\"\" xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" \
GPano:ProjectionType=\"equirectangular\" \
GPano:FullPanoWidthPixels=\"2048\" GPano:FullPanoHeightPixels=\"1024\" \
GPano:CroppedAreaImageWidthPixels=\"$width\" \
GPano:CroppedAreaImageHeightPixels=\"$height\" \
GPano:CroppedAreaLeftPixels=\"$left\" GPano:CroppedAreaTopPixels=\"$top\"/>\
</rdf:RDF></x:xmpmeta>"
# The APP1 marker: its length (2 bytes, itself included), the signature
# with its zero byte, the packet; inserted after the SOI marker.
signature="http://ns.adobe.com/xap/1.0/"
length=$((2 + ${#signature} + 1 + ${#packet}))
{
  head -c 2 "$work/cut.jpg"
  printf '\xff\xe1'
  # shellcheck disable=SC2059  # the format is the two bytes, as escapes
  printf "\\x$(printf %02x $((length >> 8)))\\x$(printf %02x $((length & 255)))"
  printf '%s\0%s' "$signature" "$packet"
  tail -c +3 "$work/cut.jpg"
} >"$work/partial.jpg"
cp "$root/samples/taj-mahal.jpg" "$work/whole.jpg"
cp "$work/partial.jpg" "$work/placed.jpg"

(cd "$work" && "$globespin" whole.jpg >/dev/null &&
  "$globespin" partial.jpg >/dev/null &&
  "$globespin" --quiet --gpano placed.jpg >/dev/null)
for run in whole partial placed; do
  frames=()
  for i in 0 10 20 30 40 50; do frames+=("$work/$run.jpg.thumbnail.gif[$i]"); done
  convert "${frames[@]}" -coalesce -background black +append "$work/$run.png"
done
convert "$work/whole.png" "$work/partial.png" "$work/placed.png" \
  -background white -splice 0x4 -append -chop 0x4 \
  +repage -strip -define png:exclude-chunks=date,time \
  "$root/docs/gpano-partial-panorama.png"
echo "docs/gpano-partial-panorama.png updated"
