#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs: every
# tool that scripts/test.sh, the checks (scripts/check_format.sh, scripts/check_layers.py) and the
# tests call is listed here.
# Idempotent: only missing packages are installed; apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ gcc cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # the house rules' checks
  clang-format
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-protobuf
  zlib1g-dev tshark xvfb xauth openssl iperf3 ethtool
  # the gateways' scenario: an FTP server and clients, a SIP call generator
  vsftpd lftp curl sip-tester
  # libraries of quiltnet
  libssl-dev libcurl4-openssl-dev libevent-dev libjson-c-dev
  libprotobuf-c-dev protobuf-c-compiler protobuf-compiler
  libsqlcipher-dev sqlcipher liburcu-dev libnetfilter-queue-dev libnfnetlink-dev
  libnl-3-dev libnl-route-3-dev libnl-genl-3-dev libc-ares-dev
  # the public-suffix list and its library, which the datapath's DNS learning checks names against
  libpsl-dev publicsuffix
  # libraries of AeroSpan
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libcrypto++-dev libqrcodegencpp-dev libxcb1-dev
  qttools5-dev qttools5-dev-tools
  # the GUI's scenario: X server, session bus, accessibility tree, typing, D-Bus stand-ins
  dbus at-spi2-core gir1.2-atspi-2.0 python3-gi python3-dbus xdotool fonts-dejavu-core
  # the authenticator enrolment checked independently: the QR picture and the time-based code
  librsvg2-bin zbar-tools oathtool
  # host tools the datapath drives, and the namespaces of the end-to-end tests
  iproute2 iptables ipset procps util-linux kmod psmisc tcpdump
  # /etc/hosts (made when missing), /etc/services and /etc/protocols, which a minimal system lacks:
  # the tests resolve localhost through the system resolver, and scenarios mount over /etc/hosts
  netbase
  # the rate limiter's benchmark: a drop policer inside the namespaces to compare with
  nftables
  # the GUI diagnosis: its ping test and host description
  iputils-ping net-tools
  # the raw peer of the site connection scenario opens and seals the connection's tunnel segments
  python3-cryptography
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; run this as root (sudo is not installed)"
    exit 1
  fi
  SUDO=(sudo -E)
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
