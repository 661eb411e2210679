#!/usr/bin/env bash
# The backup run at the scale of a large home folder, beside its peer tools, on
# one generated tree under /tmp (by default 200 000 files, 400 MiB of content),
# all on the same file system, warm cache, ransomware protection on and no
# exclusion patterns:
#   first backup             vs  rsync -a and cp -a of the same tree
#   run with nothing changed vs  rsync -a with nothing changed
#   verification             vs  b3sum --num-threads 1 over the same files, on
#                                one thread and on as many as the verification uses
# with the peak memory (maximum resident set) of each of our runs.
# Also rsync -a followed by sync -f, the copy made as durable as the backup's.
# Targets: first backup <= 0.7 x rsync; nothing changed <= 0.5 x rsync;
# verification <= 0.5 x b3sum; peak memory under 100 MiB in each.
# Usage: bench/scale_bench.sh [FILES [MIB]]
#   (builds build-rel; BUILD=dir to use another Release build; TMPDIR for the tree;
#   STRACE=1 adds a second nothing-changed run under strace -c -f and prints its
#   system call counts, the metadata calls first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}
files=${1:-200000}
mib=${2:-400}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target mossgrove-invoke >/dev/null
invoker="$build/mossgrove-invoke"

work=$(mktemp -d "${TMPDIR:-/tmp}/mossgrove-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); elapsed "$t0" "$t1"; }

echo "generating $files files, $mib MiB ..." >&2
python3 "$dataset" "$work/src" --files "$files" --mib "$mib" >/dev/null
find "$work/src" -type f -print0 | xargs -0 cat >/dev/null

rs_first=$(timed rsync -a "$work/src/" "$work/rsync/")
rs_none=$(timed rsync -a "$work/src/" "$work/rsync/")
rm -rf "$work/rsync"
cp_first=$(timed cp -a "$work/src" "$work/cp")
rm -rf "$work/cp"
# The backup flushes its copies to the disk before its manifest names them;
# rsync leaves them in the page cache. The same copy made durable:
sync
rs_durable=$(timed bash -c 'rsync -a "$1/src/" "$1/rsync/" && sync -f "$1/rsync"' _ "$work")
rm -rf "$work/rsync"
sync

# One command through the command surface; prints "seconds peak-MiB".
measure() {
  /usr/bin/time -f "TIME %e %M" "$invoker" "$@" 2>&1 >/dev/null \
    | awk '/^TIME/ { printf "%s %d\n", $2, $3 / 1024 }'
}

"$invoker" toggle_ransomware_protection '{"enabled":true}' >/dev/null 2>&1
job=$("$invoker" create_job "{\"name\":\"scale\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/dst\"}" 2>/dev/null \
      | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))')
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
# No exclusion patterns: every generated file takes part.
job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
"$invoker" update_job "$job" >/dev/null 2>&1

read -r t_first m_first < <(measure start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}")
read -r t_none m_none < <(measure start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}")
if [[ ${STRACE:-0} == 1 ]]; then
  strace -c -f -o "$work/strace" "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}" >/dev/null 2>&1
  echo "system calls of a run with nothing changed ($files files):"
  awk 'NR <= 2 || /newfstatat|statx|fstat|lstat|openat|getdents64|close$|total/' "$work/strace"
fi
read -r t_verify m_verify < <(measure verify_backup "{\"jobId\":\"$id\"}")

# b3sum over the same stored files the verification reads.
(cd "$work/dst" && find . -path ./.versions -prune -o -type f ! -name .backup-manifest.json -print0) > "$work/list"
(cd "$work/dst" && xargs -0 b3sum --num-threads 1 < "$work/list" >/dev/null)
b3=$(cd "$work/dst" && timed xargs -0 -a "$work/list" b3sum --num-threads 1)
# The verification hashes on one thread per hardware thread, at most 8; so
# many single-threaded b3sum processes over batches of files compare with it.
threads=$(nproc)
(( threads > 8 )) && threads=8
b3p=$(cd "$work/dst" && timed xargs -0 -a "$work/list" -P "$threads" -n 64 b3sum --num-threads 1)

printf '%-32s %9s %9s %10s\n' "$files files, $mib MiB" "seconds" "ratio" "peak MiB"
printf '%-32s %9s\n' "cp -a, first copy" "$cp_first"
printf '%-32s %9s\n' "rsync -a, first copy" "$rs_first"
printf '%-32s %9s\n' "rsync -a, then sync -f" "$rs_durable"
printf '%-32s %9s %9s %10s\n' "backup, first run" "$t_first" "$(ratio "$t_first" "$rs_first")" "$m_first"
printf '%-32s %9s\n' "rsync -a, nothing changed" "$rs_none"
printf '%-32s %9s %9s %10s\n' "backup, nothing changed" "$t_none" "$(ratio "$t_none" "$rs_none")" "$m_none"
printf '%-32s %9s\n' "b3sum --num-threads 1" "$b3"
printf '%-32s %9s\n' "the same, $threads at a time" "$b3p"
printf '%-32s %9s %9s %10s\n' "verify_backup" "$t_verify" "$(ratio "$t_verify" "$b3")" "$m_verify"
printf '%-32s %9s %9s\n' "verify_backup vs b3sum x$threads" "$t_verify" "$(ratio "$t_verify" "$b3p")"
echo "targets: first <= 0.70 x rsync; unchanged <= 0.50 x rsync; verify <= 0.50 x b3sum; peak < 100 MiB"
