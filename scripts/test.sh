#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test. Stages, in order:
#   build/         RelWithDebInfo with the hardening flags: every test (the daemon ends up at
#                  build/vlbodvar)
#   build-asan/    AddressSanitizer + UndefinedBehaviorSanitizer: every test
#   build-tsan/    ThreadSanitizer: the in-process tests (the end-to-end, hub and fuzz tests
#                  stay out of this build); scripts/tsan.supp names the third-party races
#   build-release/ the production build (tests off, no GoogleTest or benchmark library),
#                  installed into a scratch directory and checked (scripts/production-build.sh)
# Warnings are errors in every build. Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Most tests wait on brokers, child processes and the private hub rather than on the CPU, and
# each has its own broker port and hub directory, so they run safely side by side.
test_jobs=${VLB_TEST_JOBS:-4}

# Sets cpu_seconds to the CPU seconds (user + system) used so far by finished child processes.
# `times` must run in this shell: inside $(...) it would report the subshell's own children.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
child_cpu() {
  times >"$times_file"
  cpu_seconds=$(tail -1 "$times_file" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.0f", s }')
}

stage() {
  local name=$1 start=$SECONDS cpu_before
  child_cpu
  cpu_before=$cpu_seconds
  shift
  "$@"
  child_cpu
  echo "== stage $name: $((SECONDS - start)) s, $((cpu_seconds - cpu_before)) s CPU"
}

stage install-deps bash scripts/install-deps.sh

stage build bash scripts/build.sh build -DVLB_WERROR=ON
stage test ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 900

sanitizer_build=(-DVLB_WERROR=ON -DVLB_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)

stage build-asan bash scripts/build.sh build-asan -DVLB_SANITIZE=ON "${sanitizer_build[@]}"
stage test-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$test_jobs" --timeout 900

# Unoptimised like the other sanitizer build: it compiles fastest, and the tests wait far more
# than they compute.
stage build-tsan bash scripts/build.sh build-tsan -DVLB_TSAN=ON "${sanitizer_build[@]}"
stage test-tsan env TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$test_jobs" --timeout 900

stage production bash scripts/production-build.sh build-release
child_cpu
echo "== all stages: $SECONDS s, $cpu_seconds s CPU"
