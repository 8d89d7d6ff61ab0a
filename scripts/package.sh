#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the tree (the tracked and new files, no build
# directories), as a fresh machine would: dpkg-buildpackage for the host, then lintian and the
# install checks of scripts/package-check.sh.
#
#   scripts/package.sh [output dir]      (default: build-deb)
#
# The package lands in <output dir>/. Compiles go through ccache when it is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build-deb}" && cd "${1:-$root/build-deb}" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src="$out/vlbodvar-$version"

rm -rf "$src"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  grep -zv '^build' | xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$src"

if command -v ccache >/dev/null 2>&1; then
  # debhelper points HOME elsewhere, so the cache directory is named outright.
  export VLB_CCACHE=1 CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi

start=$SECONDS
(cd "$src" && nice -n 10 dpkg-buildpackage -us -uc -j"${VLB_BUILD_JOBS:-2}")
echo "== dpkg-buildpackage: $((SECONDS - start)) s"

changes=$(ls -t "$out"/vlbodvar_"$version"_*.changes | head -1)
echo "== lintian"
lintian --info --display-info "$changes" || true
bash "$root/scripts/package-check.sh" "$out"/vlbodvar_"$version"_"$(dpkg --print-architecture)".deb
