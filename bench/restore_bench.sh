#!/usr/bin/env bash
# Restores a compressed backup of a 2 GiB file and prints the restore's peak
# memory. Target: under 64 MiB, whatever the file's size.
# Usage: bench/restore_bench.sh [build folder, default build-release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
size=${RESTORE_BENCH_BYTES:-2147483648}

if [ ! -x "$build/bench/restore_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 --target restore_bench >/dev/null
driver="$build/bench/restore_bench"

work=$(mktemp -d /tmp/mossgrove-restore-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source"

"$driver" generate "$work/source/big.dat" "$size"
"$driver" backup "$work/source/big.dat" "$work/backup"
rm -f "$work/source/big.dat"
echo "plain size:      $size bytes"
echo "compressed size: $(stat -c %s "$work/backup/big.dat.zst") bytes"

/usr/bin/time -v "$driver" restore "$work/backup" "$work/restored" 2>"$work/time.txt"
restored=$(stat -c %s "$work/restored/big.dat")
[ "$restored" = "$size" ] || { echo "restored size $restored, expected $size" >&2; exit 1; }
peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
echo "restore wall time: $wall"
echo "restore peak memory: $((peak_kib / 1024)) MiB ($peak_kib KiB); target under 64 MiB"
[ "$peak_kib" -lt $((64 * 1024)) ]
