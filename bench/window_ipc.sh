#!/usr/bin/env bash
# The page bridge beside a loopback HTTP server: 50 MiB each way and the
# round trip of a small command (see window_ipc.cpp).
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
exec "$1/bench/window_ipc" 2>/dev/null
