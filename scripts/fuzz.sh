#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s, every target in fuzz/)
#
# BUILD_DIR overrides the build folder (default build-fuzz). New inputs go to
# $BUILD_DIR/fuzz-corpus/<name>, crash artifacts to $BUILD_DIR/fuzz-artifacts/<name>/; the seed
# corpus in fuzz/corpus/<name> is only read. Copy a crash into fuzz/corpus/<name>/ once it is
# fixed so the normal test run replays it. Exits non-zero when any target fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${BUILD_DIR:-$root/build-fuzz}"
jobs="${JOBS:-2}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*.cpp; do
    name="$(basename "$src" .cpp)"
    [ "$name" = replay_main ] && continue
    targets+=("$name")
  done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVLB_FUZZ=ON -DVLB_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs" "${targets[@]/#/fuzz_}"

failed=()
for name in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  echo "== fuzz_$name for ${seconds}s"
  if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "${seeds[@]}" \
      >"$build/fuzz-artifacts/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$build/fuzz-artifacts/$name.log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)|cov:' \
    "$build/fuzz-artifacts/$name.log" | tail -n 3 || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean: ${targets[*]}"
