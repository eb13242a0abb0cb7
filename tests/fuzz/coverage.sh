#!/usr/bin/env bash
# Replays each target's corpus (BUILD/fuzz/corpus/TARGET, else its seeds) in
# a tree built with clang's source-based coverage and reports the share of
# its reader's lines reached (the COVERS paths of its vt_fuzz_target line).
# Usage: tests/fuzz/coverage.sh [TARGET...]   (all targets by default)
# Corpora come from BUILD=${VT_FUZZ_BUILD:-build-fuzz}; the coverage tree is
# BUILD-cov.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${VT_FUZZ_BUILD:-$root/build-fuzz}" && pwd)"
cov="$build-cov"
bash "$root/tests/fuzz/configure.sh" "$cov" -DVELTRANE_FUZZ_COVERAGE=ON
cmake --build "$cov" --target fuzz_targets >/dev/null
[ -d "$cov/fuzz/seeds" ] || bash "$root/tests/fuzz/make_seeds.sh" "$cov" >/dev/null

while IFS=$'\t' read -r name max_len seeds covers; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  corpus="$build/fuzz/corpus/$name"
  [ -d "$corpus" ] && [ -n "$(ls -A "$corpus")" ] || corpus="$cov/fuzz/seeds/$name"
  out="$cov/fuzz/coverage/$name"
  rm -rf "$out"
  mkdir -p "$out"
  LLVM_PROFILE_FILE="$out/%p.profraw" "$cov/tests/fuzz/fuzz_$name" -runs=0 -timeout=5 -rss_limit_mb=2048 \
    -max_len="$max_len" "$corpus" >"$out/replay.log" 2>&1 || { echo "$name: replay failed" >&2; continue; }
  llvm-profdata-14 merge -sparse "$out"/*.profraw -o "$out/merged.profdata"
  paths=()
  for c in $covers; do paths+=("$root/$c"); done
  echo "== $name ($(find "$corpus" -type f | wc -l) inputs)"
  llvm-cov-14 report "$cov/tests/fuzz/fuzz_$name" -instr-profile="$out/merged.profdata" "${paths[@]}" |
    awk 'NR == 1 || /^TOTAL/ || /^[^-]/ && $0 !~ /^Filename/ { print }' |
    sed -e "s|$root/||"
  llvm-cov-14 show "$cov/tests/fuzz/fuzz_$name" -instr-profile="$out/merged.profdata" "${paths[@]}" \
    -format=html -output-dir="$out/html" >/dev/null
done < "$cov/fuzz/targets.tsv"
