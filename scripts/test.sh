#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs every test: the normal build (build/)
# and a second build under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j2 --timeout 900

bash scripts/build.sh build-asan -DVLB_SANITIZE=ON -DVLB_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# The slow start-failure test adds nothing under the sanitizers; the normal build runs it.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 --timeout 900 -E 'SLOW_'

