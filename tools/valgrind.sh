#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck against a fresh install of
# the package; fails unless valgrind reports zero errors.
#
#   bash tools/valgrind.sh [filter]     filter: regex over test file names
#
# Leaks are not errors here: R keeps memory it never frees by design.
# Child R processes that some tests start are not traced.
# BQ_MEMCHECK_WORK: the directory to build and log in (default build/ in the
# checkout), so that checks can run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/memcheck-common.sh

work=${BQ_MEMCHECK_WORK:-$PWD/build}/valgrind
mkdir -p "$work"
# -O0 keeps valgrind's stack traces exact; the chain's numbers do not depend
# on the optimisation level (no contraction either way).
cat >"$work/Makevars" <<MK
CXXFLAGS = -g -O0
CXX17FLAGS = -g -O0
MK
echo "valgrind: building with -g -O0"
bq_install_copy "$work" "$work/Makevars"

log=$work/tests.log
vg="valgrind --error-exitcode=1 --errors-for-leak-kinds=none --leak-check=no"
vg="$vg --track-origins=yes --num-callers=30"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
echo "valgrind: running the tests (log: $log)"
status=0
# valgrind runs one thread at a time: OpenMP workers that spin while they
# wait would take the time of the threads with work to do.
OMP_WAIT_POLICY=PASSIVE GOMP_SPINCOUNT=0 R_C_BOUNDS_CHECK=yes R_LIBS=$work/lib \
  R -d "$vg" --vanilla --slave -f tools/run-tests.R ${1:+--args "$1"} >"$log" 2>&1 || status=$?
summary=$(grep -E "ERROR SUMMARY: [0-9]+ errors" "$log" | tail -n 1 || true)
grep -E "^testthat:" "$log" || tail -n 5 "$log"
echo "valgrind: ${summary#==*== }"
echo "valgrind: exit status $status"
case "$summary" in
  *"ERROR SUMMARY: 0 errors"*) ;;
  *) grep -n -B 2 -A 25 -E "^==[0-9]+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination)" "$log" | head -n 150
     exit 1 ;;
esac
exit "$status"
