#!/usr/bin/env bash
# Installs what is missing, builds the project three times (plain; with AddressSanitizer and
# UndefinedBehaviorSanitizer; the libFuzzer entry points with clang), runs every test, and runs each
# fuzz entry point briefly with libFuzzer. Prints each stage's time and CPU time and the totals.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The compiler cache lives outside the checkout, so a fresh clone on the same machine reuses it.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quiltnet-ccache}
jobs=$(nproc)
status=0
started=$SECONDS
stage_start=$SECONDS
# CPU seconds (user + system) of every finished child so far, from the shell's own accounting:
# `times` runs in this shell, since a command substitution would count only its own children.
cpu_file=$(mktemp)
# On an early exit the libFuzzer build started in the background finishes before its log goes.
trap 'if [ -n "${fuzz_pid:-}" ]; then wait "$fuzz_pid" || true; fi; rm -rf "${private:-}" "$cpu_file"*' EXIT
stage_cpu=0
stage() {
  local cpu
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                       printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$cpu_file")
  echo "== $* (previous stage $((SECONDS - stage_start)) s, $((cpu - stage_cpu)) CPU-s;" \
    "$((SECONDS - started)) s, $cpu CPU-s in all)"
  stage_start=$SECONDS
  stage_cpu=$cpu
}

# A test that fails once and then passes on its second try does not fail the run, but it is named
# at the end of its stage: a flaky test is a fault to mend, not to hide.
retried() {
  local names
  names=$( (grep -E 'Test +#[0-9]+: .*(\*\*\*(Failed|Timeout|Exception)|Subprocess aborted|SEGFAULT)' "$1" || true) |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | tr '\n' ' ')
  if [ -n "$names" ]; then
    echo "-- failed at least once: $names"
    summary+=("$2: failed at least once: $names")
  fi
}
# What failed, repeated at the very end, where a reader of the tail of the log looks.
summary=()
failed() {
  status=1
  summary+=("FAILED: $*")
}

# Three build trees and the tests' files take about 10 GB: a full disk fails a compile halfway with
# an error that names only a temporary file, so say so first.
free_gb=$(df -P -BG . | awk 'NR == 2 { sub(/G$/, "", $4); print $4 }')
if [ "${free_gb:-0}" -lt 12 ]; then
  echo "== warning: ${free_gb} GB free on this checkout's disk; a whole run needs about 10 GB"
fi

stage "house rules: include order and formatting"
python3 scripts/check_layers.py || failed "include order"
bash scripts/check_format.sh || failed "formatting"

stage "plain build"
bash scripts/build.sh build
stage "plain tests (unit and fuzz corpus)"
# Most tests wait on sockets, timers and child processes rather than compute: run more of them
# at once than there are cores.
test_jobs=$((jobs * 3))
(cd build && ctest -j "$test_jobs" --output-on-failure -LE e2e --timeout 600 --repeat until-pass:2) \
  >"$cpu_file.plain" 2>&1 || failed "plain tests: $(cat build/Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' ')"
cat "$cpu_file.plain"; retried "$cpu_file.plain" "plain tests"; rm -f "$cpu_file.plain"

# The end-to-end scenarios run with nothing else beside them: they time their peers, captures,
# failovers and rates, and a build, the sanitizer tests or a fuzzer beside them (even niced)
# stretched those past their deadlines on CI. They run from a copy of tests/ inside a folder that
# only its owner may enter, as a checkout in /root would be: whatever they run as another user
# must not read it.
stage "end-to-end scenarios (root, each in namespaces of its own)"
private=$(mktemp -d)
mkdir "$private/tests"
cp -r tests/e2e tests/stubs tests/wireshark tests/gui "$private/tests/"
e2e_jobs=$((jobs < 4 ? 4 : (jobs > 6 ? 6 : jobs)))
(cd build && QN_E2E_DIR="$private/tests/e2e" ctest -j "$e2e_jobs" --output-on-failure -L e2e --timeout 600 \
  --repeat until-pass:2) >"$private/e2e.log" 2>&1 ||
  failed "end-to-end scenarios: $(cat build/Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' ')"
cat "$private/e2e.log"; retried "$private/e2e.log" "end-to-end scenarios"

# The libFuzzer build has no test of its own to disturb: it runs beside the sanitizer stages,
# yielding the processors to them.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQN_FUZZ=ON -DQN_BUILD_TESTS=OFF \
  -DQN_BUILD_BENCH=OFF -DQN_BUILD_GUI=OFF >/dev/null
fuzz_build=0
if cmake --build build-fuzz --target help | grep -q '^fuzzers:'; then
  fuzz_build=1
  nice -n 10 cmake --build build-fuzz -j "$jobs" --target fuzzers >"$private/fuzz-build.log" 2>&1 &
  fuzz_pid=$!
fi

stage "AddressSanitizer + UndefinedBehaviorSanitizer build (what the unit tests run)"
cmake -S . -B build-asan -G Ninja -DQN_SANITIZE=ON -DQN_BUILD_BENCH=OFF -DQN_BUILD_GUI=ON >/dev/null
cmake --build build-asan -j "$jobs" --target test_programs
stage "sanitizer tests (unit and fuzz corpus)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest -j "$test_jobs" --output-on-failure -LE e2e --timeout 600 --repeat until-pass:2) \
  >"$cpu_file.asan" 2>&1 || failed "sanitizer tests: $(cat build-asan/Testing/Temporary/LastTestsFailed.log 2>/dev/null | tr '\n' ' ')"
cat "$cpu_file.asan"; retried "$cpu_file.asan" "sanitizer tests"; rm -f "$cpu_file.asan"

stage "libFuzzer build: the rest of it"
if [ "$fuzz_build" -eq 1 ]; then
  fuzz_status=0
  wait "$fuzz_pid" || fuzz_status=1
  # Reaped: the exit trap has nothing left to wait for.
  fuzz_pid=
  tail -n 40 "$private/fuzz-build.log"
  if [ "$fuzz_status" -ne 0 ]; then echo "== libFuzzer build failed"; exit 1; fi
  stage "libFuzzer runs"
  # Each entry point runs on one core; as many run side by side as there are cores.
  fuzz_one() {
    local f=$1 name work
    name=$(basename "$f"); name=${name#fuzz_}
    work=$(mktemp -d)
    cp -r "tests/fuzz/corpus/$name"/. "$work"/ 2>/dev/null || true
    # A sanitizer report counts even when the run ended 0: one printed by a thread as the process
    # exits (after libFuzzer's last input) changes no exit status.
    if "$f" -max_total_time="${QN_FUZZ_SECONDS:-10}" -print_final_stats=0 "$work" >"$work.log" 2>&1 &&
      ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|AddressSanitizer:DEADLYSIGNAL|runtime error:' "$work.log"; then
      echo "-- fuzz $name: clean"
      rm -rf "$work" "$work.log"
      return 0
    fi
    echo "-- fuzz $name: FAILED"
    # From the first report on, or the end of the run.
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|AddressSanitizer:DEADLYSIGNAL|runtime error:' "$work.log"; then
      sed -n -E '/ERROR: (AddressSanitizer|LeakSanitizer)|AddressSanitizer:DEADLYSIGNAL|runtime error:/,$p' "$work.log" |
        head -n 60
    else
      tail -n 40 "$work.log"
    fi
    echo "$name" >>"$cpu_file.fuzz"
    rm -rf "$work" "$work.log"
    return 1
  }
  fuzz_running() {
    local n=0 p
    for p in "${pids[@]}"; do
      if kill -0 "$p" 2>/dev/null; then n=$((n + 1)); fi
    done
    echo "$n"
  }
  pids=()
  for f in build-fuzz/tests/fuzz/fuzz_*; do
    while [ "$(fuzz_running)" -ge "$jobs" ]; do sleep 0.2; done
    fuzz_one "$f" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  if [ -s "$cpu_file.fuzz" ]; then failed "libFuzzer: $(sort "$cpu_file.fuzz" | tr '\n' ' ')"; fi
fi

stage "done"
for line in "${summary[@]}"; do echo "== $line"; done
if [ "$status" -ne 0 ]; then
  echo "== FAILED"
else
  echo "== all tests passed"
fi
echo "== CPU time used: $stage_cpu s (user and system, every stage)"
exit "$status"
