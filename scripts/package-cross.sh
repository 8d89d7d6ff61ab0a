#!/usr/bin/env bash
# Builds the Debian package for a hub processor (armhf or arm64) with dpkg-buildpackage -a, in
# a clean Debian chroot made by mmdebstrap: the host's Debian for the tools and the target
# architecture's -dev packages. gRPC's and protobuf's -dev packages cannot be installed for two
# architectures side by side on a development machine, so this never touches the machine's own
# packages. Reports the build time and the stripped daemon's size.
#
#   scripts/package-cross.sh armhf|arm64 [output dir]    (default: build-deb-<arch>)
#
# The chroot is kept in <output dir>/chroot and reused; the base it is unpacked from is
# build-deb-cross/base.tar (or $VLB_CROSS_BASE). Needs root and mmdebstrap.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: package-cross.sh armhf|arm64 [output dir]}
case "$arch" in
arm64 | armhf) ;;
*) echo "package-cross: unknown architecture $arch (armhf or arm64)" >&2 && exit 2 ;;
esac
out=$(mkdir -p "${2:-$root/build-deb-$arch}" && cd "${2:-$root/build-deb-$arch}" && pwd)
chroot_dir=$out/chroot
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
start=$SECONDS

# One base chroot (a tarball) holds the tools and both cross toolchains; each architecture
# unpacks its own copy, since their -dev packages cannot be installed side by side.
base=${VLB_CROSS_BASE:-$root/build-deb-cross/base.tar}
mkdir -p "$(dirname "$base")"
if [ ! -s "$base" ]; then
  mmdebstrap --format=tar --variant=buildd --architectures="$(dpkg --print-architecture),armhf,arm64" \
    --include="crossbuild-essential-armhf,crossbuild-essential-arm64,debhelper,ccache" \
    "$suite" "$base.part" \
    "deb http://deb.debian.org/debian $suite main" \
    "deb http://deb.debian.org/debian $suite-updates main" \
    "deb http://deb.debian.org/debian-security $suite-security main"
  mv "$base.part" "$base"
  echo "== base chroot: $((SECONDS - start)) s"
fi
if [ ! -x "$chroot_dir/usr/bin/dpkg-buildpackage" ]; then
  rm -rf "$chroot_dir"
  mkdir -p "$chroot_dir"
  tar -xf "$base" -C "$chroot_dir"
fi

# A clean copy of the tree, as scripts/package.sh makes it.
src=$chroot_dir/build/vlbodvar-$version
rm -rf "$chroot_dir/build"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  grep -zv '^build' | xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$src"

build_start=$SECONDS
unshare -m --propagation private bash -euo pipefail -c '
  chroot_dir=$1 arch=$2 version=$3
  mount -t proc proc "$chroot_dir/proc"
  mount --rbind /dev "$chroot_dir/dev"
  cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
  # mmdebstrap leaves the chroot without package lists.
  chroot "$chroot_dir" apt-get -o DPkg::Lock::Timeout=600 update -qq
  chroot "$chroot_dir" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 build-dep -y -qq --no-install-recommends \
    -a "$arch" "/build/vlbodvar-$version" >/dev/null
  chroot "$chroot_dir" env -C "/build/vlbodvar-$version" VLB_CCACHE=1 CCACHE_DIR=/var/cache/ccache \
    nice -n 10 dpkg-buildpackage -a "$arch" -Pnocheck -b -us -uc -j"${VLB_BUILD_JOBS:-2}"
' package-cross "$chroot_dir" "$arch" "$version"
echo "== dpkg-buildpackage -a $arch: $((SECONDS - build_start)) s"

deb=$chroot_dir/build/vlbodvar_${version}_$arch.deb
cp "$deb" "$out/"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
file "$scratch/usr/bin/vlbodvar" | sed 's/, BuildID.*//'
echo "== stripped vlbodvar ($arch): $(stat -c %s "$scratch/usr/bin/vlbodvar") bytes, package $(stat -c %s "$deb") bytes"
echo "== total: $((SECONDS - start)) s"
