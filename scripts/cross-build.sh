#!/usr/bin/env bash
# Cross builds the pure modules (envelope, address, durations and the other common helpers,
# Debian versions, the package parsers, settings) for a hub processor with Debian's cross
# compiler, and runs their unit tests under qemu-user.
#
#   scripts/cross-build.sh armhf|arm64 [build dir]     (default: build-cross-<arch>)
#
# The target's libraries (fmt, uuid, GoogleTest, nlohmann/json) come from the Debian archive of
# that architecture (dpkg --add-architecture), but they are unpacked into a private sysroot in
# the build directory instead of being installed: installing foreign -dev packages would make
# apt upgrade or remove the machine's own ones. Needs g++-<triplet> and qemu-user (see
# scripts/install-deps.sh; the script installs them when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross-build.sh armhf|arm64 [build dir]}
case "$arch" in
arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm ;;
*) echo "cross-build: unknown architecture $arch (armhf or arm64)" >&2 && exit 2 ;;
esac
dir=$(mkdir -p "${2:-$root/build-cross-$arch}" && cd "${2:-$root/build-cross-$arch}" && pwd)
sysroot=$dir/sysroot
start=$SECONDS

apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
missing=()
for p in "g++-$triplet" qemu-user; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  # Host tools only: nothing here replaces or removes a package of the machine.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

# The target's libraries, unpacked once (again when the list changes).
packages=(libfmt-dev:$arch libfmt9:$arch uuid-dev:$arch libuuid1:$arch libgtest-dev:$arch
  libgmock-dev:$arch nlohmann-json3-dev)
if [ "$(cat "$sysroot/.packages" 2>/dev/null)" != "${packages[*]}" ]; then
  rm -rf "$sysroot" "$dir/debs"
  mkdir -p "$sysroot" "$dir/debs"
  (cd "$dir/debs" && apt_get download -qq "${packages[@]}")
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  echo "${packages[*]}" >"$sysroot/.packages"
fi

# A source tree of the pure modules: this folder's CMakeLists.txt over the project's sources.
tree=$dir/tree
mkdir -p "$tree"
cp "$root/scripts/cross/CMakeLists.txt" "$tree/CMakeLists.txt"
for d in src tests cmake config fuzz; do ln -sfn "$root/$d" "$tree/$d"; done

libdir=$sysroot/usr/lib/$triplet
cat >"$dir/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE $triplet)
# The libraries' own dependencies, for the linker.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,$libdir")
# Test programs (and their discovery) run under qemu-user with the cross libc and the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR $qemu;-L;/usr/$triplet;-E;LD_LIBRARY_PATH=$libdir)
TOOLCHAIN

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig:$sysroot/usr/share/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$sysroot
cmake -S "$tree" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" \
  -DVLB_WERROR=ON "${launcher[@]}" >/dev/null
tests=(test_common test_bus test_utils_version test_dpkg test_internal_config test_internal_system)
nice -n 10 ninja -C "$dir/build" -j"${VLB_BUILD_JOBS:-2}" "${tests[@]}"
echo "== cross build ($arch): $((SECONDS - start)) s"

test_start=$SECONDS
ctest --test-dir "$dir/build" --output-on-failure -j"${VLB_TEST_JOBS:-2}" --timeout 600 \
  -L '^(common|bus|utils_version|dpkg|internal_config|internal_system)$'
file "$dir/build/src/bus/test_bus" | sed 's/, BuildID.*//'
echo "== cross tests ($arch, under $qemu): $((SECONDS - test_start)) s"
