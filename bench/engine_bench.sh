#!/usr/bin/env bash
# Verification and estimate against their peer tools, on generated trees under
# /tmp, warm page cache:
#   verification of a 1 GiB backup   vs  one b3sum process on one thread (--no-mmap)
#                                        over the same files
#   estimate with no change, 100 000 files  vs  rsync -a --dry-run to an identical copy
# The verification hashes on one worker per hardware thread (at most 8), the
# estimate walks on as many; b3sum and rsync run on one: the figures say so
# beside them. Every timed run is checked (its exit status and counts); a
# failed one stops the benchmark.
# Usage: bench/engine_bench.sh   (builds build-rel; BUILD=dir to use another Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target engine_bench >/dev/null
driver="$build/bench/engine_bench"

work=$(mktemp -d /tmp/mossgrove-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$root/bench/bench_lib.sh"
threads=$(program_threads)

# Runs the driver; its line of figures lands in $work/run.out. Stops the
# benchmark unless the figures after the time are the ones given.
driver_run() {
  local want=$1
  shift
  run_timed "$driver" "$@"
  local got
  got=$(cut -d' ' -f2- "$work/run.out")
  [ "$got" = "$want" ] || { echo "engine_bench $* gave \"$got\", not \"$want\"" >&2; exit 1; }
  cut -d' ' -f1 "$work/run.out"
}

echo "== verification: 1 GiB, 20000 files"
python3 "$dataset" "$work/backup" --files 20000 --mib 1024
run_timed "$driver" hash-manifest "$work/backup"   # also brings the files into the page cache
(cd "$work/backup" && find . -type f ! -name .backup-manifest.json -printf '%P\0') > "$work/list"
# one untimed pass of each, then the timed pass
b3sum_one "$work/backup" "$work/list"
driver_run "20000 20000" verify "$work/backup" >/dev/null
b3sum_one "$work/backup" "$work/list"; b3=$T
ours=$(driver_run "20000 20000" verify "$work/backup")
echo "warm page cache; threads: verification $threads workers; b3sum 1 (one process over all files)"
echo "b3sum, one process, 1 thread:    ${b3}s"
echo "run_verification, $threads threads:   ${ours}s  (20000 of 20000 verified)"
echo "ratio verification / b3sum:      $(ratio "$ours" "$b3")  (target <= 1.25)"
rm -rf "$work/backup" "$work/list"

echo "== estimate with no change: 100000 files"
python3 "$dataset" "$work/src" --files 100000 --mib 256
run_timed rsync -a "$work/src/" "$work/copy/"
run_timed "$driver" meta-manifest "$work/src" "$work/copy"
run_timed rsync -a --dry-run "$work/src/" "$work/copy/"
driver_run "100000 0" estimate "$work/src" "$work/copy" >/dev/null
run_timed rsync -a --dry-run "$work/src/" "$work/copy/"; rs=$T
est=$(driver_run "100000 0" estimate "$work/src" "$work/copy")
run_timed "$driver" estimate "$work/src" "$work/copy" default-patterns
read -r estd filesd tocopyd < "$work/run.out"
[ "$tocopyd" = 0 ] || { echo "the estimate with a new job's patterns would copy $tocopyd files" >&2; exit 1; }
echo "threads: estimate $threads walkers; rsync 1"
echo "rsync -a --dry-run:              ${rs}s"
echo "compute_backup_estimate:         ${est}s  (100000 files, 0 to copy)"
echo "  with a new job's patterns:     ${estd}s  ($filesd files, $tocopyd to copy)"
echo "ratio estimate / rsync:          $(ratio "$est" "$rs")  (target <= 1.00)"
