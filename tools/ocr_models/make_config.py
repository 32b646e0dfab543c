#!/usr/bin/env python3
"""Writes the recognition configuration for a dictionary of one entry a line.

The recognition model's classes are: the blank, the dictionary's lines in
order, then a space. The output is compact JSON with the characters written
as they are, so the same dictionary always gives the same bytes (and digest).

usage: make_config.py DICTIONARY OUTPUT
"""
import json
import sys


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", newline="") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # a final line feed ends the last entry, it adds none
    characters = ["<blank>"] + lines + [" "]
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as f:
        json.dump({"character_list": characters}, f, ensure_ascii=False, separators=(",", ":"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
