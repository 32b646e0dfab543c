#!/usr/bin/env bash
# Peak heap of reading command arguments beside nlohmann's tree of the same
# texts. Argument: the build folder.
set -euo pipefail
"$1/bench/bench_json_args" --peak
