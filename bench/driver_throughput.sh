#!/usr/bin/env bash
# Calls per second through the headless driver (process start excluded by
# using many calls), beside the same request lines piped through cat (the
# floor of moving the lines through a process).
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
BIN="$1/bin/sorrel-invoke"
N=20000
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
for ((i = 0; i < N; i++)); do echo '{"cmd":"windows_scrollbars_auto_hide"}'; done > "$T/in"
now() { date +%s.%N; }
a=$(now); "$BIN" --data-dir "$T/data" < "$T/in" > "$T/out"; b=$(now)
lines=$(wc -l < "$T/out")
[[ "$lines" -eq "$N" ]] || { echo "driver answered $lines of $N" >&2; exit 1; }
c=$(now); cat < "$T/in" > "$T/out2"; d=$(now)
python3 - "$a" "$b" "$c" "$d" "$N" <<'PY'
import sys
a, b, c, d, n = map(float, sys.argv[1:])
ours = n / (b - a)
ref = n / max(d - c, 1e-6)
print(f"figure driver_calls_per_second {ours:.0f} {ref:.0f} calls/s")
PY
