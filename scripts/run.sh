#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
bash scripts/build.sh build
if [ -x build/quiltnet/quiltnet ]; then
  exec build/quiltnet/quiltnet "$@"
fi
# Until the service program exists, the main job is the base runtime's benchmarks.
for b in build/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
