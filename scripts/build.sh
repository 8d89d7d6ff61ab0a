#!/usr/bin/env bash
# Configures and builds one build directory: scripts/build.sh [dir] [extra cmake options...]
# The default directory is build/, with the daemon at build/vlbodvar. VLB_BUILD_JOBS=n limits
# the parallel compiles (ninja's default otherwise); VLB_BUILD_TARGETS="a b" builds only those
# targets (and what they need).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
launcher=()
# ccache, when present, makes rebuilds and other checkouts of the tree cheap.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
  # Debug information would otherwise tie each cached object to its build directory.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The test programs share a precompiled header, which ccache caches only with these.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
# shellcheck disable=SC2086 # the target list is split on purpose
ninja -C "$root/$dir" ${VLB_BUILD_JOBS:+-j"$VLB_BUILD_JOBS"} ${VLB_BUILD_TARGETS:-}
