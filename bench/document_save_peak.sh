#!/usr/bin/env bash
# Peak memory of a 50 MiB save through write_document_file (with the page's
# checks and a backup), on the build's disk. Argument: the build folder.
set -euo pipefail
BUILD="$1"
DIR="$(mktemp -d "$BUILD/bench/document_peak.XXXXXX")"
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/document_save_peak" "$DIR"
