#!/usr/bin/env bash
# Builds the production configuration (tests off: neither GoogleTest nor the benchmark library is
# looked for), installs it into a scratch root as a package would, and checks the installed files
# and the daemon's hardening: PIE, full RELRO (BIND_NOW), a non-executable stack, the stack
# protector and the fortified libc calls.
#
#   scripts/production-build.sh [dir] [extra cmake options...]    (default dir: build-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-release}
shift || true

# RelWithDebInfo matches the flags of the normal build/, so a warm ccache makes this cheap.
bash "$root/scripts/build.sh" "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DVLB_WERROR=ON --no-warn-unused-cli "$@"

dest="$root/$dir/destdir"
rm -rf "$dest"
DESTDIR="$dest" cmake --install "$root/$dir" --strip >/dev/null

failures=0
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

for f in usr/bin/vlbodvar usr/share/veltro/vlbodvar/config.json \
  usr/share/veltro/vlbodvar/self-upgrade usr/share/veltro/vlbodvar/disable-trellan \
  usr/bin/vl-installsigned usr/bin/vl-fixup-influxdb usr/bin/vl-fixup-dpkg-configure \
  usr/bin/vl-switch-archive usr/libexec/vlbodvar/vlbodvar-skadi; do
  check "installed /$f" test -f "$dest/$f"
done

bin="$dest/usr/bin/vlbodvar"
header=$(readelf -h "$bin")
dynamic=$(readelf -d "$bin")
segments=$(readelf -lW "$bin")
symbols=$(readelf --dyn-syms -W "$bin")
check "position-independent executable" grep -q 'Type: *DYN' <<<"$header"
check "PIE flag" grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
check "full RELRO: GNU_RELRO segment" grep -q 'GNU_RELRO' <<<"$segments"
check "full RELRO: BIND_NOW" grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic"
check "non-executable stack" grep -Eq 'GNU_STACK.* RW  ' <<<"$segments"
check "stack protector" grep -q '__stack_chk_fail' <<<"$symbols"
check "fortified libc calls" grep -Eq '__[a-z_]+_chk@' <<<"$symbols"
# gRPC and its libraries stay in the site service helper, out of the daemon's memory.
check "the daemon links no gRPC, protobuf or abseil" \
  bash -c "! readelf -d '$bin' | grep -Eq 'NEEDED.*(grpc|gpr|protobuf|absl)'"
# libcurl and libarchive are loaded only while a transfer or an archive needs them.
check "the daemon links neither libcurl nor libarchive" \
  bash -c "! readelf -d '$bin' | grep -Eq 'NEEDED.*(libcurl|libarchive)'"
check "nothing built or linked with GoogleTest or the benchmark library" \
  bash -c "! ninja -C '$root/$dir' -t commands | grep -Eq 'gtest|gmock|benchmark'"

if [ "$failures" -ne 0 ]; then
  echo "production build: $failures check(s) failed" >&2
  exit 1
fi
