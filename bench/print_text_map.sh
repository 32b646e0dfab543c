#!/usr/bin/env bash
# Placing printed pages with 8 MiB ToUnicode maps: sixteen fonts sharing one
# map, timed beside the 3 s goal, and a map of one-character tokens, the
# peak memory beside 64 MiB (see print_text_map.cpp). Each figure comes
# from a process of its own. Argument: the build folder.
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT
"$1/bench/print_text_map" write "$DIR"
"$1/bench/print_text_map" time "$DIR/shared.pdf"
"$1/bench/print_text_map" peak "$DIR/tokens.pdf"
