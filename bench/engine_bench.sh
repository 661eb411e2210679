#!/usr/bin/env bash
# Verification and estimate against their peer tools, on generated trees under /tmp.
#   verification of a 1 GiB backup   vs  b3sum --num-threads 1 --no-mmap over the same files,
#                                        on one thread and on as many as the verification uses
#   estimate with no change, 100 000 files  vs  rsync -a --dry-run to an identical copy
# Usage: bench/engine_bench.sh   (builds build-rel; BUILD=dir to use another Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target engine_bench >/dev/null
driver="$build/bench/engine_bench"

work=$(mktemp -d /tmp/mossgrove-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

echo "== verification: 1 GiB, 20000 files"
python3 "$dataset" "$work/backup" --files 20000 --mib 1024
"$driver" hash-manifest "$work/backup" >/dev/null   # also brings the files into the page cache
(cd "$work/backup" && find . -type f ! -name .backup-manifest.json -print0) > "$work/list"
# The verification hashes on one thread per hardware thread, at most 8; the
# parallel b3sum runs that many single-threaded b3sum processes over batches
# of files.
threads=$(nproc)
(( threads > 8 )) && threads=8
b3one() { (cd "$work/backup" && xargs -0 b3sum --num-threads 1 --no-mmap < "$work/list" >/dev/null); }
b3par() { (cd "$work/backup" && xargs -0 -P "$threads" -n 64 b3sum --num-threads 1 --no-mmap < "$work/list" >/dev/null); }
# one untimed pass of each, then the timed pass
b3one
"$driver" verify "$work/backup" >/dev/null
t0=$(now); b3one; t1=$(now)
b3=$(elapsed "$t0" "$t1")
t0=$(now); b3par; t1=$(now)
b3p=$(elapsed "$t0" "$t1")
read -r ours total ok < <("$driver" verify "$work/backup")
echo "b3sum --num-threads 1 --no-mmap: ${b3}s"
echo "  the same, $threads at a time:       ${b3p}s"
echo "run_verification:                ${ours}s  ($ok of $total verified)"
echo "ratio verification / b3sum:      $(awk -v a="$ours" -v b="$b3" 'BEGIN { printf "%.2f", a / b }')  (target <= 1.25)"
echo "ratio verification / b3sum x$threads:   $(awk -v a="$ours" -v b="$b3p" 'BEGIN { printf "%.2f", a / b }')"
rm -rf "$work/backup" "$work/list"

echo "== estimate with no change: 100000 files"
python3 "$dataset" "$work/src" --files 100000 --mib 256
rsync -a "$work/src/" "$work/copy/"
"$driver" meta-manifest "$work/src" "$work/copy" >/dev/null
rsync -a --dry-run "$work/src/" "$work/copy/" >/dev/null
"$driver" estimate "$work/src" "$work/copy" >/dev/null
t0=$(now)
rsync -a --dry-run "$work/src/" "$work/copy/" >/dev/null
t1=$(now)
rs=$(elapsed "$t0" "$t1")
read -r est files tocopy < <("$driver" estimate "$work/src" "$work/copy")
read -r estd filesd tocopyd < <("$driver" estimate "$work/src" "$work/copy" default-patterns)
echo "rsync -a --dry-run:              ${rs}s"
echo "compute_backup_estimate:         ${est}s  ($files files, $tocopy to copy)"
echo "  with a new job's patterns:     ${estd}s  ($filesd files, $tocopyd to copy)"
echo "ratio estimate / rsync:          $(awk -v a="$est" -v b="$rs" 'BEGIN { printf "%.2f", a / b }')  (target <= 1.00)"
