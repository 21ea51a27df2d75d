#!/usr/bin/env bash
# Builds globespin with every platform speed-up of platform/Platform.cmake
# switched off and runs the test suite, then checks that configuring falls
# back, with a message, where the platform lacks what a speed-up needs: a
# static core archive that does not link (and with it the static C++
# runtime), a libimagequant that does not call libgomp, a codec archive
# that does not link. Takes the build directory as its argument
# (build-fallbacks).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=${1:-build-fallbacks}

echo "== every platform speed-up off"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLOBESPIN_WERROR=ON \
  -DGLOBESPIN_BENCH=OFF -DGLOBESPIN_HUGE_PAGE_HEAP=OFF \
  -DGLOBESPIN_STATIC_OPENCV_CORE=OFF -DGLOBESPIN_STATIC_CXX_RUNTIME=OFF \
  -DGLOBESPIN_SERIAL_OPENMP=OFF -DGLOBESPIN_STATIC_ARCHIVES=OFF \
  -DGLOBESPIN_VECTOR_EXTENSIONS=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" -j"$jobs" --output-on-failure

echo "== configuring falls back where a speed-up cannot be had"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "not an archive" >"$scratch/libopencv_core.a"
no_gomp=$(sed -n 's/^JPEG_LIBRARY_RELEASE:FILEPATH=//p' "$dir/CMakeCache.txt")
log=$(cmake -S . -B "$scratch/build" -DGLOBESPIN_TESTS=OFF \
  -DGLOBESPIN_BENCH=OFF -DOpenCV_core_STATIC_LIBRARY="$scratch/libopencv_core.a" \
  -DIMAGEQUANT_LIBRARY="$no_gomp" -DLIBJPEG_A_STATIC="$scratch/libopencv_core.a")
for expected in "does not link; the program links the shared core module" \
  "Static C++ runtime: not with the shared core module" \
  "does not call GOMP_parallel" \
  "libopencv_core.a does not link; the program links the shared library"; do
  grep -F "$expected" <<<"$log" || {
    echo "configure did not say: $expected"
    exit 1
  }
done
