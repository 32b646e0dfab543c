#!/usr/bin/env bash
# Peak memory of a 50 MiB save (with the page's checks and a backup), on the
# build's disk. Argument: the build folder.
set -euo pipefail
BUILD="$1"
DIR="$(mktemp -d "$BUILD/bench/file_io_peak.XXXXXX")"
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/file_io_save_peak" "$DIR"
