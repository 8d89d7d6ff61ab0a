#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, fuzzes and benchmarks with.
# Idempotent: when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang clang-format clang-tidy libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libmosquitto-dev mosquitto mosquitto-clients
  libhowardhinnant-date-dev tzdata
  uuid-dev zlib1g-dev libdpkg-dev ccache
  util-linux iproute2 procps
  shellcheck gpgv
  libcurl4-openssl-dev openssl python3 ca-certificates
  libsystemd-dev
  debhelper lintian sudo
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The broker package enables its system service; tests start their own brokers on free ports.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  "${sudo_cmd[@]}" systemctl stop mosquitto || true
fi
