#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from the
# seeds in tests/fuzz/corpus/<target>/ and from what earlier runs in the same
# build folder found.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [PARALLEL_TARGETS]
# A crash, a sanitizer report, an input slower than FUZZ_TIMEOUT seconds or
# more memory than FUZZ_RSS_MB fails the run; the input that did it is left
# in BUILD_DIR/fuzz-out/<target>/ (reproduce with: <target binary> <that file>).
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS] [PARALLEL]}
seconds=${2:-25}
parallel=${3:-2}
timeout=${FUZZ_TIMEOUT:-25}
rss_mb=${FUZZ_RSS_MB:-2048}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz-out
mkdir -p "$out"

run_one() {
  local exe=$1 name dir seeds=()
  name=$(basename "$exe" _fuzz)
  dir=$out/$name
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* "$dir"/leak-* "$dir/result"
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  "$exe" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
  local rc=$? runs secs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -n1)
  [ -n "$secs" ] && [ "$secs" -gt 0 ] || secs=$seconds
  if [ "$rc" -eq 0 ]; then
    printf '%-16s ok      %9s runs  %7s runs/s\n' "$name" "${runs:-?}" "$(( ${runs:-0} / secs ))" >"$dir/result"
  else
    {
      printf '%-16s FAILED  (exit %s); log: %s\n' "$name" "$rc" "$dir/log"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz property broken|ALARM|artifact_prefix|Test unit written)' "$dir/log" | head -n 12 | sed 's/^/    /'
    } >"$dir/result"
  fi
}

targets=("$build"/tests/fuzz/*_fuzz)
if [ ! -x "${targets[0]}" ]; then
  echo "fuzz: no targets in $build/tests/fuzz (build the target fuzz_targets first)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
for exe in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_one "$exe" &
done
wait

failed=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe" _fuzz)
  cat "$out/$name/result"
  grep -q ' ok ' "$out/$name/result" || failed=$((failed + 1))
done
echo "fuzz: $(( ${#targets[@]} - failed )) passed, $failed failed"
[ "$failed" -eq 0 ]
