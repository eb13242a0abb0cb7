#!/usr/bin/env bash
# Benchmark input: 1080p25 H.264 and H.265 at about 4 Mb/s with B-frames.
# Usage: make_bench_data.sh <output dir>
set -euo pipefail
out=${1:?output dir}
mkdir -p "$out"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
src=(-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 8 -pix_fmt yuv420p)
[ -s "$out/h264_1080p25.h264" ] ||
  ff "${src[@]}" -c:v libx264 -preset veryfast -b:v 4M -bf 2 -f h264 "$out/h264_1080p25.h264"
[ -s "$out/h265_1080p25.h265" ] ||
  ff "${src[@]}" -c:v libx265 -preset veryfast -b:v 4M -x265-params log-level=error:bframes=3 \
     -f hevc "$out/h265_1080p25.h265"
# The splitter's input: 1080p25 at about 8 Mb/s in every codec it cuts.
ff8() { [ -s "$out/$1" ] || ff "${src[@]}" "${@:2}" "$out/$1"; }
ff8 split_8m.h264 -c:v libx264 -preset veryfast -b:v 8M -bf 2 -f h264
ff8 split_8m.h265 -c:v libx265 -preset veryfast -b:v 8M -x265-params log-level=error:bframes=3 -f hevc
ff8 split_8m.m2v -c:v mpeg2video -b:v 8M -g 12 -bf 2 -f mpeg2video
ff8 split_8m.m4v -c:v mpeg4 -b:v 8M -g 12 -bf 2 -f m4v
ff8 split_8m.mjpeg -c:v mjpeg -pix_fmt yuvj420p -b:v 8M -f mjpeg
