#!/usr/bin/env bash
# Installs what is missing, builds quiltnet and the AeroSpan GUI, and runs quiltnet's main job: the
# quiltnet service daemon, serving the work folder QN_WORK_DIR (default: ./work). The daemon
# detaches and keeps running; drive it with quiltnet -D (see README.md).
#   scripts/run.sh [-j <jobs>] [quiltnet arguments...]
# -j limits the build's parallel jobs (default: every core). Other arguments, when given, go to
# quiltnet itself instead (for example: scripts/run.sh -S <serial> -T <token> -D start).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [ "${1:-}" = "-j" ]; then
  jobs=${2:?-j needs a number}
  shift 2
fi
bash scripts/install-deps.sh
# The compiler cache lives outside the checkout, as in the test command.
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quiltnet-ccache}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target quiltnet AeroSpan
# The installed default of the engine parameters, which the agent falls back on.
if [ ! -e /etc/orvex/engine.conf ]; then
  install -D -m 0644 cpe-agent/conf/engine.conf /etc/orvex/engine.conf
fi
if [ $# -gt 0 ]; then
  exec build/quiltnet/quiltnet "$@"
fi
work=${QN_WORK_DIR:-$PWD/work}
mkdir -p "$work"
build/quiltnet/quiltnet -p "$work"
echo "quiltnet service daemon started for $work (log: $work/quiltnet_serviced.log)"
echo "start: build/quiltnet/quiltnet -S <serial> -T <token> -R <domains> -D start"
echo "stop:  build/quiltnet/quiltnet -D stop     end the daemon: build/quiltnet/quiltnet -D exit"
echo "GUI:   build/QN-LinuxUI/AeroSpan (see docs/gui.md); without it, README.md, \"Trying the service\""
