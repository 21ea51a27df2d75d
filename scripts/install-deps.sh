#!/usr/bin/env bash
# Installs everything globespin needs to build, test and benchmark on Debian 12.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
packages=(
  build-essential cmake pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libjpeg62-turbo-dev libgif-dev libimagequant-dev
  libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  gifsicle imagemagick libjpeg-turbo-progs time hyperfine man-db
)
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
