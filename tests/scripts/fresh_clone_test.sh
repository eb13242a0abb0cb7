#!/usr/bin/env bash
# Clones the committed tree afresh and runs the README's two commands in the
# given order; each must pass, and the test command must find its tests.
# Usage: fresh_clone_test.sh <source-tree> demo-then-tests|tests-then-demo
set -euo pipefail
src=$1 order=$2
if [ -n "${VELTRANE_IN_FRESH_CLONE:-}" ]; then
  echo "fresh-clone test: already inside one; not run again" >&2
  exit 0
fi
export VELTRANE_IN_FRESH_CLONE=1
work=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-clone.XXXXXX")
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "fresh-clone test: uncommitted changes in $src are not part of the clone" >&2
fi
git clone --quiet --no-hardlinks "$src" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$commit"

demo() {
  bash "$work/clone/scripts/demo.sh" > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; echo "demo.sh failed" >&2; exit 1; }
  grep -q "codec_name=h264" "$work/demo.log" || { cat "$work/demo.log"; echo "demo.sh showed no video" >&2; exit 1; }
}
tests() {
  bash "$work/clone/scripts/test.sh" > "$work/test.log" 2>&1 || { tail -n 60 "$work/test.log"; echo "test.sh failed" >&2; exit 1; }
  grep -qE "^100% tests passed, 0 tests failed out of [1-9]" "$work/test.log" ||
    { tail -n 20 "$work/test.log"; echo "test.sh ran no tests" >&2; exit 1; }
}
case "$order" in
  demo-then-tests) demo; tests ;;
  tests-then-demo) tests; demo ;;
  *) echo "unknown order $order" >&2; exit 2 ;;
esac
grep -E "^100% tests passed" "$work/test.log"
echo "fresh-clone test ($order): passed"
