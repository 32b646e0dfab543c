#!/usr/bin/env bash
# Characters right and word gaps kept on a set of rendered pictures, through
# the worker beside @gutenye/ocr-node on the same pictures and models.
# Argument: the build folder.
set -euo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/ocr_quality" "$BUILD/bin/sorrel-invoke" "$BUILD/ocr-test-models" \
  "$ROOT/bench/ocr_reference.mjs" "$DIR" 2>"${OCR_QUALITY_DETAILS:-/dev/null}"
