#!/usr/bin/env bash
# The memory checks CI runs, about four minutes on two cores:
# - the tests that drive the compiled code (the library's own tests, chains
#   run from R, checkpoints, input fuzzing) against the AddressSanitizer +
#   UndefinedBehaviorSanitizer build;
# - the run driver's tests under valgrind, which also sees reads of
#   uninitialised memory that the sanitizers do not.
# tools/sanitize.sh and tools/valgrind.sh without an argument check the
# whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/sanitize.sh "driver|chain-reference|updates|construction|covariance|bridge|threads|run|continue|checkpoint|engine|input-fuzz|sampler|distances"
if command -v valgrind >/dev/null; then
  bash tools/valgrind.sh "driver|labels"
else
  echo "memcheck-ci: valgrind is not installed; only the sanitizer check ran"
fi
