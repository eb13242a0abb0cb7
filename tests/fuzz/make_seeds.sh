#!/usr/bin/env bash
# Builds each fuzz target's seed corpus from the committed fixtures, so that
# nothing is committed twice. Usage: tests/fuzz/make_seeds.sh BUILD_DIR [TARGET...]
#
# The targets and their seeds come from BUILD_DIR/fuzz/targets.tsv (written by
# tests/fuzz/CMakeLists.txt): name, largest input, seed specs. A seed spec is
# HEXPREFIX:GLOB[:MODE]; GLOB lies below tests/fixtures and HEXPREFIX is put in
# front of every seed made from it (the target's choice bytes). MODE:
#   window (default)  the file cut into windows within the target's length limit
#   headN             windows too, each behind the file's first N bytes (its stream header)
#   whole             the file whole (file readers; skipped when above the limit)
#   rtmp              an FLV file as an RTMP chunk stream (BUILD_DIR/tests/fuzz/rtmp_seed), in windows
#   rtpjt, rtpjtlong  an elementary source as JT/T 1078 packets behind 2-byte lengths
#                     (BUILD_DIR/tests/fuzz/rtpjt_seed; rtpjtlong with 10-byte SIM numbers), whole
#   rawframe          an H.264 or H.265 file as raw-frame records (BUILD_DIR/tests/fuzz/rawframe_seed), whole
#   rtpcap            an RTP capture (datagrams behind 4-byte little-endian lengths) as packets
#                     behind 2-byte big-endian lengths, whole
#   rtpsdp            rtpcap behind a first packet of a 12-byte RTP header and the capture's SDP text
#                     (the .sdp file beside it)
#   ownrtp, ownrtpenc a TS file as this library's RTP packets (BUILD_DIR/tests/fuzz/rtp_seed; ownrtpenc
#                     encrypted with the key the api_ targets set), behind 2-byte lengths, whole
# The target's regression inputs (tests/fixtures/fuzz/NAME/*) join its corpus.
# Output: BUILD_DIR/fuzz/seeds/NAME/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: make_seeds.sh BUILD_DIR [TARGET...]}" && pwd)"
shift
table="$build/fuzz/targets.tsv"
[ -f "$table" ] || { echo "make_seeds: $table is missing (configure the tree first)" >&2; exit 1; }
fixtures="$root/tests/fixtures"
max_windows=8
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Writes the bytes of a hex string.
hex_bytes() { local h="$1" out="" i; for ((i = 0; i < ${#h}; i += 2)); do out+="\\x${h:i:2}"; done; printf "$out"; }

while IFS=$'\t' read -r name max_len specs covers; do
  [ -n "$name" ] || continue
  [ "$specs" = "-" ] && specs=""
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  out="$build/fuzz/seeds/$name"
  rm -rf "$out"
  mkdir -p "$out"
  for spec in $specs; do
    prefix="${spec%%:*}"
    rest="${spec#*:}"
    glob="${rest%%:*}"
    mode="window"
    [ "$rest" != "$glob" ] && mode="${rest#*:}"
    window=$((max_len - ${#prefix} / 2))
    shopt -s nullglob
    for file in $fixtures/$glob; do
      base="$(basename "$file")"
      kind="$mode"
      if [ "$mode" = rtmp ]; then
        "$build/tests/fuzz/rtmp_seed" "$file" > "$scratch/chunks" || { echo "make_seeds: rtmp_seed $file failed" >&2; exit 1; }
        file="$scratch/chunks"
        kind=window
      elif [ "$mode" = ownrtp ] || [ "$mode" = ownrtpenc ]; then
        enc=""
        [ "$mode" = ownrtpenc ] && enc=encrypt
        "$build/tests/fuzz/rtp_seed" "$file" $enc > "$scratch/packets" ||
          { echo "make_seeds: rtp_seed $file failed" >&2; exit 1; }
        file="$scratch/packets"
        base="${base}_$mode"
        kind=whole
      elif [ "$mode" = rtpcap ] || [ "$mode" = rtpsdp ]; then
        sdp=/dev/null
        [ "$mode" = rtpsdp ] && sdp="${file%.rtp}.sdp"
        # Whole packets only, within the window.
        perl -e 'binmode STDIN; binmode STDOUT; local $/; my $d = <STDIN>; my $left = $ARGV[0];
                 if ($ARGV[1] ne "/dev/null") { open(my $f, "<", $ARGV[1]) or die; binmode $f; my $t = <$f>;
                   my $p = "\x80\x60\x00\x00" . ("\x00" x 8) . $t; print pack("n", length($p)), $p;
                   $left -= 2 + length($p); }
                 while (length($d) >= 4) { my $n = unpack("V", $d);
                   last if $n > 65535 || 4 + $n > length($d) || 2 + $n > $left;
                   print pack("n", $n), substr($d, 4, $n); $left -= 2 + $n; substr($d, 0, 4 + $n) = ""; }' \
          "$window" "$sdp" < "$file" > "$scratch/packets"
        file="$scratch/packets"
        base="${base}_$mode"
        kind=whole
      elif [ "$mode" = rtpjt ] || [ "$mode" = rtpjtlong ] || [ "$mode" = rawframe ]; then
        if [ "$mode" = rawframe ]; then
          "$build/tests/fuzz/rawframe_seed" "$file" > "$scratch/all" ||
            { echo "make_seeds: rawframe_seed $file failed" >&2; exit 1; }
        else
          sim=""
          [ "$mode" = rtpjtlong ] && sim=long
          "$build/tests/fuzz/rtpjt_seed" "$file" $sim > "$scratch/all" ||
            { echo "make_seeds: rtpjt_seed $file failed" >&2; exit 1; }
        fi
        head -c "$window" "$scratch/all" > "$scratch/packets"
        file="$scratch/packets"
        base="${base}_$mode"
        kind=whole
      fi
      size=$(stat -c %s "$file")
      case "$kind" in
        whole)
          [ "$size" -le "$window" ] || continue
          { hex_bytes "$prefix"; cat "$file"; } > "$out/${base}_${prefix}"
          ;;
        window | head[0-9]*)
          head=0
          [ "$kind" != window ] && head="${kind#head}"
          k=0
          for ((off = 0; off < size && k < max_windows; off += window - head, k++)); do
            { hex_bytes "$prefix"
              [ "$off" -gt 0 ] && head -c "$head" "$file"
              count=$((off > 0 ? window - head : window))
              dd if="$file" iflag=skip_bytes,count_bytes skip="$off" count="$count" status=none; } \
              > "$out/${base}_${k}_${prefix}"
          done
          ;;
        *)
          echo "make_seeds: $name: unknown mode $mode in $spec" >&2
          exit 1
          ;;
      esac
    done
    shopt -u nullglob
  done
  if [ -d "$fixtures/fuzz/$name" ]; then
    for f in "$fixtures/fuzz/$name"/*; do
      [ -f "$f" ] && cp "$f" "$out/regression_$(basename "$f")"
    done
  fi
  echo "seeds: $name: $(find "$out" -type f | wc -l) inputs"
done < "$table"
