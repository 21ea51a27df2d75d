#!/usr/bin/env bash
# Regenerates docs/taj-mahal.jpg.thumbnail.gif, the README's picture, with the
# current build, so that a change to the frames or the encoder shows in review.
#
#   scripts/update-readme-thumbnail.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/samples/taj-mahal.jpg" "$work/"
(cd "$work" && "$build/bin/globespin" taj-mahal.jpg >/dev/null)
cp "$work/taj-mahal.jpg.thumbnail.gif" "$root/docs/"
echo "docs/taj-mahal.jpg.thumbnail.gif updated"
