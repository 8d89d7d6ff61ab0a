#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test. Stages, in order:
#   build/         RelWithDebInfo with the hardening flags: every test (the daemon ends up at
#                  build/vlbodvar)
#   build-asan/    AddressSanitizer + UndefinedBehaviorSanitizer: every test
#   build-release/ the production build (tests off, no GoogleTest or benchmark library),
#                  installed into a scratch directory and checked (scripts/production-build.sh)
# Warnings are errors in every build. Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Most tests wait on brokers, child processes and the private hub rather than on the CPU, and
# each has its own broker port and hub directory, so they run safely side by side.
test_jobs=${VLB_TEST_JOBS:-4}

# CPU seconds (user + system) used so far by finished child processes.
child_cpu() {
  times | tail -1 | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }'
}

stage() {
  local name=$1 start=$SECONDS cpu
  cpu=$(child_cpu)
  shift
  "$@"
  echo "== stage $name: $((SECONDS - start)) s, $(($(child_cpu) - cpu)) s CPU"
}

stage install-deps bash scripts/install-deps.sh

stage build bash scripts/build.sh build -DVLB_WERROR=ON
stage test ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 900

sanitizer_build=(-DVLB_WERROR=ON -DVLB_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)

stage build-asan bash scripts/build.sh build-asan -DVLB_SANITIZE=ON "${sanitizer_build[@]}"
stage test-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$test_jobs" --timeout 900

stage production bash scripts/production-build.sh build-release
echo "== all stages: $SECONDS s, $(child_cpu) s CPU"
