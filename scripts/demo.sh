#!/usr/bin/env bash
# Installs what building needs, builds the program and writes the thumbnail
# of the shipped sample panorama, samples/taj-mahal.jpg.thumbnail.gif.
# Safe to re-run: installed packages and an up-to-date build are left as they
# are. An existing build directory keeps its configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGLOBESPIN_TESTS=OFF -DGLOBESPIN_BENCH=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target globespin globespin_imread
build/bin/globespin samples/taj-mahal.jpg | tail -n 1
