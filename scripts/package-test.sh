#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, runs the installed
# program on the sample panorama and checks the man page renders; removes the
# package again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DGLOBESPIN_TESTS=OFF -DGLOBESPIN_BENCH=OFF >/dev/null
cmake --build build-pkg -j"$(nproc)"
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/globespin_*.deb)
echo "== $deb"
dpkg-deb --field "$deb" Depends
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q "./$deb" >/dev/null
trap 'apt-get remove -y -q globespin >/dev/null' EXIT
work=$(mktemp -d)
cp samples/taj-mahal.jpg "$work/"
(cd "$work" && /usr/bin/globespin taj-mahal.jpg | tail -1)
test -s "$work/taj-mahal.jpg.thumbnail.gif"
# A PNG goes through the decoder plugin at its installed place.
convert samples/taj-mahal.jpg "$work/pano.png"
(cd "$work" && /usr/bin/globespin pano.png | tail -1)
test -s "$work/pano.png.thumbnail.gif"
# A TIFF goes through the TIFF plugin at its installed place.
convert samples/taj-mahal.jpg -compress lzw "$work/pano.tif"
(cd "$work" && /usr/bin/globespin pano.tif | tail -1)
test -s "$work/pano.tif.thumbnail.gif"
# An AVIF goes through the AVIF encoder plugin at its installed place.
(cd "$work" && /usr/bin/globespin --format avif taj-mahal.jpg | head -1)
test -s "$work/taj-mahal.jpg.thumbnail.avif"
man -l /usr/share/man/man1/globespin.1.gz | grep -q "GLOBESPIN(1)"
MANPATH=/usr/share/man man -w globespin >/dev/null
rm -rf "$work"
echo "package installs and runs"
