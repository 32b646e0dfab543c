#!/usr/bin/env bash
# Start-up time to the first shown frame and memory of the window program,
# beside a bare WebKitGTK window loading the same page (see window_startup.cpp).
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
exec "$1/bench/window_startup" "$1/bin" 2>/dev/null
