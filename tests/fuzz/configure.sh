#!/usr/bin/env bash
# Configures a fuzz tree (clang, VELTRANE_FUZZ) for the other scripts here.
# Usage: tests/fuzz/configure.sh BUILD_DIR [cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: configure.sh BUILD_DIR [cmake arguments...]}"
shift
cmake -S "$root" -B "$build" -G Ninja -DVELTRANE_FUZZ=ON -DCMAKE_C_COMPILER="${CC_FUZZ:-clang-14}" \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-14}" "$@" >/dev/null
