#!/usr/bin/env bash
# whole_programs.sh [BUILD_DIR] [PROGRAM...]: runs each GoogleTest program of the build whole, in
# one process, twice (--gtest_repeat=2), one after another, and names those that fail.
#
# CTest runs every test case in a process of its own, so a test that leaves state behind (a
# setting changed, a thread or a namespace kept, a queue not emptied) fails nobody there; run
# whole, the tests after it meet that state, and the second round meets what the first left.
# Tests that need root and network namespaces skip themselves without root. Each program runs
# from its own build folder, as CTest runs it; its output is kept in a temporary folder, named
# when it failed. PROGRAM names (test_service, ...) narrow the run. Exit status 1 when one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
timeout_s=${QN_WHOLE_TIMEOUT:-3600}
if [ ! -d "$build/tests" ]; then
  echo "whole_programs: no $build/tests (build first: bash scripts/build.sh $build)"
  exit 1
fi
mapfile -t programs < <(find "$build/tests" -mindepth 2 -maxdepth 2 -type f -name 'test_*' -perm -u+x | sort)
if [ $# -gt 0 ]; then
  wanted=" $* "
  selected=()
  for p in "${programs[@]}"; do
    if [[ "$wanted" == *" $(basename "$p") "* ]]; then selected+=("$p"); fi
  done
  programs=("${selected[@]}")
fi
if [ ${#programs[@]} -eq 0 ]; then
  echo "whole_programs: no test program found under $build/tests"
  exit 1
fi
logs=$(mktemp -d /tmp/qn_whole_programs.XXXXXX)
failed=()
for p in "${programs[@]}"; do
  name=$(basename "$p")
  start=$(date +%s)
  (cd "$(dirname "$p")" && timeout "$timeout_s" "./$name" --gtest_repeat=2 --gtest_color=no) >"$logs/$name.log" 2>&1
  status=$?
  took=$(($(date +%s) - start))
  if [ $status -eq 0 ]; then
    echo "$name: passed twice ($took s)"
  else
    why="exit status $status"
    [ $status -eq 124 ] && why="still running after $timeout_s s"
    [ $status -gt 128 ] && [ $status -ne 124 ] && why="ended by signal $((status - 128))"
    echo "$name: FAILED, $why ($took s); log: $logs/$name.log"
    grep -oE '\[  FAILED  \] [^ ]+ \([0-9]+ ms\)' "$logs/$name.log" | sort -u | sed 's/^/    /'
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "whole_programs: failed: ${failed[*]}"
  exit 1
fi
rm -rf "$logs"
echo "whole_programs: every program passed run whole, twice"
