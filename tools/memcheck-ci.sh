#!/usr/bin/env bash
# The memory check CI runs: the tests that drive the compiled code (the
# library's own tests, chains run from R, checkpoints, input fuzzing)
# against the AddressSanitizer + UndefinedBehaviorSanitizer build.  A few
# minutes on two cores; tools/sanitize.sh and tools/valgrind.sh without an
# argument check the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
subset="driver|chain-reference|updates|construction|covariance|bridge|threads|run|continue|checkpoint|input-fuzz"
bash tools/sanitize.sh "$subset"
