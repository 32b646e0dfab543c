#!/usr/bin/env bash
# What pictures of the whole pixel budget cost in the program and in the
# recognition worker (against its data ceiling), and how long a progressive
# JPEG repeating its scans holds a photo conversion.
# Argument: the build folder.
set -euo pipefail
"$1/bench/picture_budget" "$1/bin/sorrel-invoke" "$1/ocr-test-models"
