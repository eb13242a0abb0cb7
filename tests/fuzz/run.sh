#!/usr/bin/env bash
# A long local fuzzing run of one target, with libFuzzer's -fork: the corpus
# stays in the build tree (BUILD/fuzz/corpus/TARGET), grows from run to run and
# is merged (-merge=1) at the end; findings go to BUILD/fuzz/findings/TARGET/.
# Usage: tests/fuzz/run.sh TARGET [minutes (15)] [jobs (4)]
# The fuzz tree is BUILD=${VT_FUZZ_BUILD:-build-fuzz}, made when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
target="${1:?usage: tests/fuzz/run.sh TARGET [minutes] [jobs]}"
minutes="${2:-15}"
jobs="${3:-4}"
build="${VT_FUZZ_BUILD:-$root/build-fuzz}"

[ -f "$build/build.ninja" ] || bash "$root/tests/fuzz/configure.sh" "$build"
cmake --build "$build" --target "fuzz_$target"
build="$(cd "$build" && pwd)"
max_len="$(awk -F'\t' -v t="$target" '$1 == t { print $2 }' "$build/fuzz/targets.tsv")"
[ -n "$max_len" ] || { echo "run.sh: no target $target in $build/fuzz/targets.tsv" >&2; exit 1; }
[ -d "$build/fuzz/seeds/$target" ] || bash "$root/tests/fuzz/make_seeds.sh" "$build" "$target"

corpus="$build/fuzz/corpus/$target"
findings="$build/fuzz/findings/$target"
mkdir -p "$corpus" "$findings"
bin="$build/tests/fuzz/fuzz_$target"
dict=()
[ -s "$build/fuzz/dict/$target.dict" ] && dict=(-dict="$build/fuzz/dict/$target.dict")

status=0
"$bin" -fork="$jobs" -max_total_time=$((minutes * 60)) -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len="$max_len" "${dict[@]}" -print_final_stats=1 -artifact_prefix="$findings/" \
  "$corpus" "$build/fuzz/seeds/$target" || status=$?

# Keep the smallest corpus that covers the same.
merged="$(mktemp -d "$build/fuzz/merge.XXXXXX")"
"$bin" -merge=1 -timeout=5 -rss_limit_mb=2048 -max_len="$max_len" "$merged" "$corpus" >/dev/null 2>&1 &&
  rm -rf "$corpus" && mv "$merged" "$corpus" || rm -rf "$merged"
echo "run.sh: $target: $(find "$corpus" -type f | wc -l) inputs in $corpus; findings in $findings"
exit "$status"
