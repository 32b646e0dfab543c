#!/usr/bin/env bash
# Peak memory and time of decoding large pictures for recognition (a 16-bit
# PNG, a large JPEG, a 10,000-frame GIF), beside decoding them whole.
# Argument: the build folder.
set -euo pipefail
"$1/bench/picture_decode"
