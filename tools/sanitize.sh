#!/usr/bin/env bash
# Runs the test suite against a build of the package instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer; fails on any report.
#
#   bash tools/sanitize.sh [filter]     filter: regex over test file names
#
# Only the package's compiled code is instrumented; R itself is not, so the
# sanitizer runtime is preloaded into R.  Leak detection stays off: R keeps
# memory it never frees by design, and the package owns no memory anyway.
# R_C_BOUNDS_CHECK makes .C() put guard bytes after every array it passes,
# which catches over-runs of the small vectors R allocates from its own
# pages, where the sanitizer sees no boundary.
# BQ_MEMCHECK_WORK: the directory to build and log in (default build/ in the
# checkout), so that checks can run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/memcheck-common.sh

work=${BQ_MEMCHECK_WORK:-$PWD/build}/sanitize
mkdir -p "$work"
flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat >"$work/Makevars" <<MK
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
echo "sanitize: building with $flags"
bq_install_copy "$work" "$work/Makevars"

libasan=$(gcc -print-file-name=libasan.so)
[ -f "$libasan" ] || { echo "sanitize: gcc's libasan.so not found"; exit 1; }
log=$work/tests.log
echo "sanitize: running the tests (log: $log)"
status=0
LD_PRELOAD=$libasan \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 R_C_BOUNDS_CHECK=yes \
  R_LIBS=$work/lib Rscript tools/run-tests.R ${1:+"$1"} >"$log" 2>&1 || status=$?
tail -n 3 "$log"

asan=$(grep -c "ERROR: AddressSanitizer" "$log" || true)
ubsan=$(grep -c "runtime error:" "$log" || true)
echo "sanitize: AddressSanitizer errors: $asan, UndefinedBehaviorSanitizer errors: $ubsan, test exit status: $status"
if [ "$asan" != 0 ] || [ "$ubsan" != 0 ]; then
  grep -n -A 30 -E "ERROR: AddressSanitizer|runtime error:" "$log" | head -n 120
  exit 1
fi
exit "$status"
