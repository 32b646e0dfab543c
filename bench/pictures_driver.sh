#!/usr/bin/env bash
# A recognition-mode pick of 50 MiB of pictures (30 MiB + 20 MiB) answered
# through the headless driver, beside cat of the same two files (the floor of
# reading them). Best of three runs each.
# Prints: figure <name> <ours> <reference> <unit>
set -euo pipefail
BIN="$1/bin/sorrel-invoke"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
head -c $((30 * 1024 * 1024)) /dev/urandom > "$T/a.png"
head -c $((20 * 1024 * 1024)) /dev/urandom > "$T/b.jpg"
echo '{"cmd":"pick_picture","args":{"options":false}}' > "$T/in"
now() { date +%s.%N; }
best() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])) * 1000)' "$@"; }
ours=() ref=()
for _ in 1 2 3; do
  a=$(now)
  "$BIN" --data-dir "$T/data" --pick "$T/a.png"$'\n'"$T/b.jpg" < "$T/in" > "$T/out"
  b=$(now)
  grep -q '"raw"' "$T/out" || { echo "the driver did not answer the pictures" >&2; exit 1; }
  c=$(now); cat "$T/a.png" "$T/b.jpg" > "$T/cat"; d=$(now)
  ours+=("$(python3 -c "print($b - $a)")") ref+=("$(python3 -c "print($d - $c)")")
done
echo "figure recognition_pick_50MiB $(best "${ours[@]}") $(best "${ref[@]}") ms"
