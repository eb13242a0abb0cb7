#!/usr/bin/env bash
# Sets up the machine, builds the library and its example program in a folder
# of their own (default build-demo/), converts the committed sample transport
# stream (H.264 + AAC) to MP4 through the public interface, and shows the
# result with ffprobe.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
build="${1:-$root/build-demo}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF -DVELTRANE_BENCH=OFF
cmake --build "$build" --target veltrane_convert
sample="$root/tests/fixtures/stream/ts_h264_aac.ts"
out="$build/sample.mp4"
"$build/examples/veltrane_convert" "$sample" "$out" ts mp4 h264 aac
ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,nb_frames -of default=noprint_wrappers=1 "$out"
