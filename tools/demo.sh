#!/usr/bin/env bash
# The main job: a chain on the bundled example data, a readable summary on
# the console and the parameter traces in trace.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/demo.R
