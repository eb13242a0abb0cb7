#!/usr/bin/env bash
# CI step: builds the fuzz tree, makes the seeds and fuzzes every target for
# a fixed time, side by side (one per core, at most 8). Fails when a target
# does not build or run, or when libFuzzer reports a crash, a leak, a timeout
# or running out of memory; prints the target, the input in hex and the
# command that replays it.
# Usage: tests/fuzz/ci.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-ci-fuzz}"
seconds="${2:-60}"

step_start=$(date +%s)
if ! bash "$root/tests/fuzz/configure.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
   ! cmake --build "$build" --target fuzz_targets; then
  echo "fuzz: the fuzz tree does not build" >&2
  exit 1
fi
build="$(cd "$build" && pwd)"
bash "$root/tests/fuzz/make_seeds.sh" "$build" || exit 1
run_start=$(date +%s)

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
work="$build/fuzz/ci"
rm -rf "$work"
mkdir -p "$work"

# One target: a fresh corpus directory in front of the seeds, so the seeds
# stay as make_seeds.sh wrote them.
run_one() {
  local name="$1" max_len="$2" dir="$work/$1"
  mkdir -p "$dir/corpus"
  local bin="$build/tests/fuzz/fuzz_$name"
  local dict="$build/fuzz/dict/$name.dict"
  local args=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=512
              -max_len="$max_len" -seed=1 -print_final_stats=1 -artifact_prefix="$dir/")
  [ -s "$dict" ] && args+=(-dict="$dict")
  local t0=$(date +%s)
  if [ ! -x "$bin" ]; then
    echo "missing binary $bin" > "$dir/log"
    echo 127 > "$dir/rc"
  else
    "$bin" "${args[@]}" "$dir/corpus" "$build/fuzz/seeds/$name" > "$dir/log" 2>&1
    echo $? > "$dir/rc"
  fi
  echo $(($(date +%s) - t0)) > "$dir/seconds"
}
export -f run_one
export build work seconds

cut -f1,2 "$build/fuzz/targets.tsv" | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'

failed=0
for dir in "$work"/*/; do
  name="$(basename "$dir")"
  rc="$(cat "$dir/rc" 2>/dev/null || echo 1)"
  stats="$(grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$dir/log" | tr '\n' ' ')"
  cov="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+')"
  echo "fuzz: $name: rc $rc, $(cat "$dir/seconds") s, $cov $stats"
  artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
                   -o -name 'oom-*' \))
  if [ "$rc" != 0 ] || [ -n "$artifacts" ]; then
    failed=1
    echo "fuzz: $name FAILED" >&2
    grep -E '==FINDING==|ERROR: |runtime error|SUMMARY' "$dir/log" | head -20 >&2
    for a in $artifacts; do
      echo "fuzz: $name input $(basename "$a") ($(stat -c %s "$a") bytes):" >&2
      od -An -v -tx1 "$a" | head -64 >&2
      echo "fuzz: replay: $build/tests/fuzz/fuzz_$name $a" >&2
    done
    [ -z "$artifacts" ] && tail -30 "$dir/log" >&2
  fi
done
echo "fuzz: build $((run_start - step_start)) s, runs $(($(date +%s) - run_start)) s"
exit "$failed"
