#!/usr/bin/env bash
# The recognition host's overhead over a bare worker, and the model download
# beside bare libcurl from the same loopback server. Arguments: the build
# folder, and optionally how many runs each figure takes (3).
set -euo pipefail
BUILD="$1"
DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
SORREL_BIN_DIR="$BUILD/bin" "$BUILD/bench/ocr_host" "$BUILD/ocr-test-models" "$DIR" ${2:+"$2"}
