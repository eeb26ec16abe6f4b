#!/usr/bin/env bash
# Runs the whole test suite against a fresh install of the package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
R_LIBS="$PWD/build/lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R "$@"
