#!/usr/bin/env bash
# Sets up the machine, builds the library, its tests and benchmarks, and runs
# every test. Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@"
cmake --build "$build"
jobs="$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
