#!/usr/bin/env bash
# A 100-page print job in the window program beside its 30 s goal, and the
# saved PDF's size per page at 50 and 100 pages beside 25 (see print_job.cpp).
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
SORREL_BIN_DIR="$1/bin" exec "$1/bench/print_job" 2>/dev/null
