#!/usr/bin/env bash
# Builds the benchmarks (optimised, with debug info) and runs each once; none is part of the
# test command.
#
#   scripts/bench.sh [NAME...]     (default: every bench/<name>.cpp)
#
# BUILD_DIR overrides the build folder (default build-bench). Each benchmark prints its own
# figures and ratios against the baseline it measures in the same run; run this a few times on a
# quiet machine and compare medians. Exits non-zero when any benchmark fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
jobs="${JOBS:-2}"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$root"/bench/*.cpp; do
    names+=("$(basename "$src" .cpp)")
  done
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLB_BENCH=ON >/dev/null
targets=()
for name in "${names[@]}"; do
  # Some benchmarks need an optional library and are not configured without it.
  if ninja -C "$build" -t query "bench_$name" >/dev/null 2>&1; then
    targets+=("$name")
  else
    echo "== bench_$name is not configured here; skipped" >&2
  fi
done
[ ${#targets[@]} -gt 0 ] || exit 0
ninja -C "$build" -j "$jobs" "${targets[@]/#/bench_}"

failed=()
for name in "${targets[@]}"; do
  echo "== bench_$name"
  if ! "$build/bench/bench_$name"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
