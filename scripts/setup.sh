#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need. Safe to re-run.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libavformat-dev libavcodec-dev libavutil-dev ffmpeg binutils
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps
          gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          clang-14 libclang-rt-14-dev llvm-14 tzdata)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
