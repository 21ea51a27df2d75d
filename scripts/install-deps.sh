#!/usr/bin/env bash
# Installs the Debian packages globespin needs, on Debian 12 or 13, and only
# those that are missing: a machine that has them all is left alone (no
# apt-get run at all).
#
#   scripts/install-deps.sh build   what building the program needs
#   scripts/install-deps.sh check   that, plus what the tests, the sanitizer
#                                   and fuzzing builds, the benchmarks and the
#                                   cluster recipes' tests need (the default)
#
# Runs apt-get as root, through sudo when started as another user. No package
# name is tied to one release: the sanitizer runtime comes with
# libclang-rt-dev, which follows the release's default clang.
set -euo pipefail

build=(
  build-essential cmake
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libjpeg-dev libpng-dev libgif-dev libimagequant-dev zlib1g-dev libwebp-dev
  libtiff-dev libexpat1-dev liblcms2-dev libavif-dev
)
check=(
  "${build[@]}"
  git libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-dev shellcheck
  gifsicle imagemagick libjpeg-turbo-progs time hyperfine valgrind man-db strace
  iproute2 procps slurm-wlm munge redis-server python3-celery python3-redis
)

case "${1:-check}" in
  build) wanted=("${build[@]}") ;;
  check) wanted=("${check[@]}") ;;
  *) echo "usage: $0 [build|check]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ "${status:0:2}" = ii ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "== every package globespin needs is installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "installing ${missing[*]} needs root: run this as root or install sudo" >&2
  exit 1
fi
echo "== installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Services that come with the cluster packages are not started on install:
# the tests start their own, bound to loopback, and stop them again.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
  "${missing[@]}"
