#!/usr/bin/env bash
# Recognition of one A4 page through the worker beside @gutenye/ocr-node on
# the same picture and models, and both processes' peak memory; then
# characters right and word gaps kept on a set of rendered pictures, both
# sides again. Argument: the build folder.
set -euo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/ocr_page" "$BUILD/bin/sorrel-invoke" "$BUILD/ocr-test-models" \
  "$ROOT/bench/ocr_reference.mjs" "$DIR"
# Per-picture readings go to $OCR_QUALITY_DETAILS when it names a file.
"$BUILD/bench/ocr_quality" "$BUILD/bin/sorrel-invoke" "$BUILD/ocr-test-models" \
  "$ROOT/bench/ocr_reference.mjs" "$DIR" 2>"${OCR_QUALITY_DETAILS:-/dev/null}"
