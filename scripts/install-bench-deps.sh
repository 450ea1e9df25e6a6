#!/usr/bin/env bash
# install-bench-deps.sh: what the comparison benchmarks run beside quiltnet (bench/road_compare.py,
# the wireguard-go arm of bench_tunnel): Debian's wireguard-go with wg, OpenVPN 2.6, iperf3 and
# openssl for the generated keys. Benchmarks are run by hand, so CI's install path leaves these
# out. Needs root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends wireguard-go wireguard-tools openvpn iperf3 openssl ethtool
