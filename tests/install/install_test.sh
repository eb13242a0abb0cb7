#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, checks what lies there, and
# builds the README's example program against it with pkg-config and with
# find_package(Veltrane); each one converts a committed fixture.
# Usage: install_test.sh <build-dir> <source-dir> <libdir> <c-compiler> <version> [consumer flags]
set -euo pipefail
build=$1 src=$2 libdir=$3 cc=$4 version=$5 flags=${6:-}
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir
for f in "$lib/libveltrane.so.$version" "$prefix/include/veltrane.h" "$lib/pkgconfig/veltrane.pc" \
         "$lib/cmake/Veltrane/VeltraneConfig.cmake" "$lib/cmake/Veltrane/VeltraneConfigVersion.cmake" \
         "$prefix/bin/veltrane_convert"; do
  [ -f "$f" ] || fail "missing $f"
done
[ "$(readlink "$lib/libveltrane.so")" = "libveltrane.so.$major" ] || fail "libveltrane.so does not point at the soname"
[ "$(readlink "$lib/libveltrane.so.$major")" = "libveltrane.so.$version" ] || fail "the soname link is wrong"
readelf -d "$lib/libveltrane.so.$version" | grep -q "Library soname: \[libveltrane.so.$major\]" || fail "soname"

# The installed library exports exactly what the installed header declares.
exported=$(nm -D --defined-only "$lib/libveltrane.so.$version" | awk '{print $3}' | sort)
declared=$(grep -oE 'VELTRA_API +[A-Za-z_0-9]+ *\*? *VELTRA_[A-Za-z_0-9]+' "$prefix/include/veltrane.h" |
           grep -oE 'VELTRA_[A-Za-z_0-9]+$' | sort)
[ -n "$declared" ] || fail "the header declares no function"
[ "$exported" = "$declared" ] || fail "exported names differ from the header: $(diff <(echo "$exported") <(echo "$declared"))"

# The README's program, as a user copies it.
awk '/^## Using the library/ {s = 1} s && /^```c$/ {c = 1; next} c && /^```$/ {exit} c {print}' \
  "$src/README.md" > "$work/convert_ts.c"
[ -s "$work/convert_ts.c" ] || fail "no C program under \"Using the library\" in README.md"
fixture=$src/tests/fixtures/stream/ts_h264_aac.ts
check_mp4() {
  local frames
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
           -of default=noprint_wrappers=1:nokey=1 "$1")
  [ "$frames" = 100 ] || fail "$1: $frames video frames, 100 expected"
}

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion veltrane)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags "$work/convert_ts.c" $(pkg-config --cflags --libs veltrane) -o "$work/pc_consumer"
LD_LIBRARY_PATH=$lib "$work/pc_consumer" "$fixture" "$work/pc.mp4"
check_mp4 "$work/pc.mp4"

mkdir -p "$work/cm"
cp "$work/convert_ts.c" "$work/cm/"
cat > "$work/cm/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(Veltrane REQUIRED)
add_executable(convert_ts convert_ts.c)
target_link_libraries(convert_ts PRIVATE Veltrane::veltrane)
CMAKE
cmake -S "$work/cm" -B "$work/cm/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" >/dev/null
cmake --build "$work/cm/build" >/dev/null
"$work/cm/build/convert_ts" "$fixture" "$work/cm.mp4"
check_mp4 "$work/cm.mp4"

# The installed example program finds the library beside it.
"$prefix/bin/veltrane_convert" "$fixture" "$work/example.mp4" ts mp4 >/dev/null
check_mp4 "$work/example.mp4"
echo "install test: passed"
