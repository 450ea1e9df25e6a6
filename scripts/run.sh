#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job: the quiltnet service
# daemon, serving the work folder QN_WORK_DIR (default: ./work). The daemon detaches and keeps
# running; drive it with quiltnet -D (see README.md). Arguments, when given, go to quiltnet
# itself instead (for example: scripts/run.sh -S <serial> -T <token> -D start).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.ccache}
bash scripts/build.sh build
if [ $# -gt 0 ]; then
  exec build/quiltnet/quiltnet "$@"
fi
work=${QN_WORK_DIR:-$PWD/work}
mkdir -p "$work"
build/quiltnet/quiltnet -p "$work"
echo "quiltnet service daemon started for $work (log: $work/quiltnet_serviced.log)"
echo "start: build/quiltnet/quiltnet -S <serial> -T <token> -R <domains> -D start"
echo "stop:  build/quiltnet/quiltnet -D stop     end the daemon: build/quiltnet/quiltnet -D exit"
