#!/usr/bin/env bash
# A 100-page print job in the window program beside its 30 s goal, and how
# the saved PDF grows with the page count, and the memory the program and its
# web process hold idle after the jobs beside before them (see print_job.cpp).
# A saved PDF that is not what it must be (a page with another page's words,
# pictures, growth faster than the page count) fails the run with the reason.
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! SORREL_BIN_DIR="$1/bin" "$1/bench/print_job" 2>"$log"; then
  cat "$log" >&2
  exit 1
fi
