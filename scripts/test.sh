#!/usr/bin/env bash
# Sets up the machine, builds the library, its tests and benchmarks, and runs
# every test. Usage: scripts/test.sh [build-dir] [extra cmake arguments...]
# The build folder (default build/) is always configured with the tests and
# the benchmarks on, whatever it held before; a run that finds no test fails.
# The fresh-clone check (label fresh-clone) is left to CI, which runs it once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DVELTRANE_TESTS=ON -DVELTRANE_BENCH=ON "$@"
cmake --build "$build"
jobs="$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -LE fresh-clone -j "$jobs" --timeout 600
