#!/usr/bin/env bash
# Configures and builds one build directory: scripts/build.sh [dir] [extra cmake options...]
# The default directory is build/, with the daemon at build/vlbodvar.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
ninja -C "$root/$dir"
