#!/usr/bin/env bash
# tsan.sh [gtest filter]: builds the base runtime's tests with ThreadSanitizer (build-tsan/) and
# runs the tests of the threaded services: timers, the work queue, tasklets and the pools.
# Too slow for every CI run; run it after changing any of them. Exits non-zero on a report.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
filter=${1:-'Timer*:WorkQueue*:Tasklet*:McMem*:MemPool*:Thread*:SignalEvent*'}
cmake -S . -B build-tsan -G Ninja -DQN_SANITIZE_THREAD=ON -DQN_BUILD_BENCH=OFF -DQN_BUILD_GUI=OFF >/dev/null
cmake --build build-tsan -j "$(nproc)" --target test_tessel
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Death tests fork: ThreadSanitizer only supports the re-executing style, which they use.
./build-tsan/tests/tessel/test_tessel --gtest_filter="$filter" --gtest_repeat="${QN_TSAN_REPEAT:-3}"
