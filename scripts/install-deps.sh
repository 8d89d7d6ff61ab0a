#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, fuzzes and benchmarks with.
# Idempotent: when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang clang-format clang-tidy libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev
  libmosquitto-dev mosquitto mosquitto-clients
  tzdata
  uuid-dev zlib1g-dev libdpkg-dev ccache mold lld
  util-linux iproute2 procps
  shellcheck gpgv
  gpg dpkg-dev
  libcurl4-openssl-dev openssl python3 ca-certificates
  debhelper lintian sudo
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libarchive-dev nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm comes with some builds of nodejs; Debian's own nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1 && ! printf '%s\n' "${missing[@]}" | grep -qx npm; then
  missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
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
fi

# The tus server of the end-to-end upload tests, exactly as its lock file pins it; installed
# again only when the lock file changed.
tus_dir=$(cd "$(dirname "$0")/.." && pwd)/tests/support/tus-server
tus_stamp="$tus_dir/node_modules/.installed-lock.sha256"
tus_lock_sum=$(sha256sum "$tus_dir/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$tus_stamp" ] || [ "$(cat "$tus_stamp")" != "$tus_lock_sum" ]; then
  echo "installing the tus test server's npm packages"
  (cd "$tus_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$tus_lock_sum" > "$tus_stamp"
fi
