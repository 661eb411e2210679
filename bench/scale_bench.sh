#!/usr/bin/env bash
# The backup run at the scale of a large home folder, beside its peer tools, on
# one generated tree under /tmp (by default 200 000 files, 400 MiB of content),
# all on the same file system, warm page cache, ransomware protection on and no
# exclusion patterns:
#   first backup             vs  rsync -a and cp -a of the same tree
#   run with nothing changed vs  rsync -a with nothing changed
#   verification             vs  one b3sum process on one thread over the same files
#   restore of everything    vs  cp -a of the backup folder into an empty folder
# with the peak memory (maximum resident set) of each of our runs.
# Also rsync -a followed by sync -f, and cp -a followed by sync, the copies
# made as durable as the backup's and the restore's: each ratio of a first
# backup and a restore is given against cp -a and against cp -a then sync.
# Then one first backup of EXFAT_FILES files (20 000 by default; 0 leaves it
# out) onto an exFAT image through exfat-fuse (needs root), beside
# cp -r --preserve=mode,timestamps then sync onto the same drive.
# The program copies, hashes and verifies on one worker per hardware thread
# (at most 8); rsync, cp and b3sum run on one: the figures say so beside them.
# Every timed run is checked (status, files copied, files verified); a failed
# or partial run stops the benchmark.
#   run with 1 file in 100 changed vs rsync -a with the same change
# Targets: first backup <= 0.5 x cp -a then sync; nothing changed <= 0.25 x
# rsync; 1% changed <= 0.25 x rsync; restore <= 0.5 x cp -a then sync;
# verification <= 0.5 x b3sum; peak memory under 64 MiB in each; exFAT first
# backup <= 1.0 x cp -r then sync.
# Usage: bench/scale_bench.sh [FILES [MIB]]
#   (builds build-rel; BUILD=dir to use another Release build; TMPDIR for the tree;
#   STRACE=1 adds a second nothing-changed run under strace -c -f and prints its
#   system call counts, the metadata calls first, and the system calls per file
#   of a first backup into a fresh folder beside cp -a's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}
files=${1:-200000}
mib=${2:-400}
exfat_files=${EXFAT_FILES:-20000}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target mossgrove-invoke >/dev/null
invoker="$build/mossgrove-invoke"

work=$(mktemp -d "${TMPDIR:-/tmp}/mossgrove-scale-XXXXXX")
exfat_loop=
cleanup() {
  if mountpoint -q "$work/exfat" 2>/dev/null; then umount "$work/exfat" || umount -l "$work/exfat"; fi
  [ -n "$exfat_loop" ] && losetup -d "$exfat_loop" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"
. "$root/bench/bench_lib.sh"
threads=$(program_threads)
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }

echo "generating $files files, $mib MiB ..." >&2
python3 "$dataset" "$work/src" --files "$files" --mib "$mib" >/dev/null
warm_cache "$work/src"

run_timed rsync -a "$work/src/" "$work/rsync/"; rs_first=$T
run_timed rsync -a "$work/src/" "$work/rsync/"; rs_none=$T
rm -rf "$work/rsync"
run_timed cp -a "$work/src" "$work/cp"; cp_first=$T
n=$(find "$work/cp" -type f | wc -l)
[ "$n" = "$files" ] || { echo "cp copied $n files, not $files" >&2; exit 1; }
rm -rf "$work/cp"
sync
run_timed bash -c 'cp -a "$1/src" "$1/cp" && sync' _ "$work"; cp_first_sync=$T
rm -rf "$work/cp"
# The backup flushes its copies to the disk before its manifest names them;
# rsync leaves them in the page cache. The same copy made durable:
sync
run_timed bash -c 'rsync -a "$1/src/" "$1/rsync/" && sync -f "$1/rsync"' _ "$work"; rs_durable=$T
rm -rf "$work/rsync"
sync

run_timed "$invoker" toggle_ransomware_protection '{"enabled":true}'; check_answer
run_timed "$invoker" create_job "{\"name\":\"scale\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/dst\"}"
check_answer
job=$(python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))' < "$work/run.out")
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
# No exclusion patterns: every generated file takes part.
job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
run_timed "$invoker" update_job "$job"; check_answer

run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
check_backup "$files"
t_first=$T; m_first=$M
run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
# Ransomware protection puts its canary file into the source during the
# first run; the next run copies it (and only it).
canary=$(( $(find "$work/src" -type f | wc -l) - files ))
check_backup "$canary" "$files"
t_none=$T; m_none=$M
if [[ ${STRACE:-0} == 1 ]]; then
  strace -c -f -o "$work/strace" "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}" >/dev/null 2>&1
  echo "system calls of a run with nothing changed ($files files):"
  awk 'NR <= 2 || /newfstatat|statx|fstat|lstat|openat|getdents64|close$|total/' "$work/strace"
  # A first backup of the same tree into a fresh folder, and cp -a of it.
  run_timed "$invoker" create_job "{\"name\":\"calls\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/calls\"}"
  calls_id=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["ok"]["id"])' < "$work/run.out")
  strace -c -f -o "$work/strace" "$invoker" start_backup "{\"jobId\":\"$calls_id\",\"backupType\":\"auto\"}" >/dev/null 2>&1
  ours_calls=$(awk '/total$/ { print $4 }' "$work/strace")
  echo "system calls of a first backup ($files files), the most frequent:"
  sed -n '3,14p' "$work/strace"
  strace -c -f -o "$work/strace" cp -a "$work/src" "$work/cp-calls"
  cp_calls=$(awk '/total$/ { print $4 }' "$work/strace")
  rm -rf "$work/calls" "$work/cp-calls"
  echo "system calls per file of a first backup: MossGrove $(ratio "$ours_calls" "$files"), cp -a $(ratio "$cp_calls" "$files")"
fi
# One file in a hundred changed (new bytes, a new time), against rsync doing
# the same on its own copy of the tree.
rsync -a "$work/src/" "$work/rsync/"
(cd "$work/src" && find . -type f ! -name '.*' -printf '%P\n' | sort | awk 'NR % 100 == 1') > "$work/changed"
changed=$(wc -l < "$work/changed")
while IFS= read -r f; do printf 'changed %s\n' "$f" >> "$work/src/$f"; done < "$work/changed"
(cd "$work/src" && xargs -d '\n' touch -d '+1 minute' < "$work/changed")
run_timed rsync -a "$work/src/" "$work/rsync/"; rs_some=$T
rm -rf "$work/rsync"
while IFS= read -r f; do printf 'changed again %s\n' "$f" >> "$work/src/$f"; done < "$work/changed"
(cd "$work/src" && xargs -d '\n' touch -d '+2 minutes' < "$work/changed")
run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
check_backup "$changed"
t_some=$T; m_some=$M
run_timed "$invoker" verify_backup "{\"jobId\":\"$id\"}"
check_verification "$(( files + canary ))"
t_verify=$T; m_verify=$M

# b3sum over the same stored files the verification reads, from the page
# cache like them: one untimed pass, then the timed one.
(cd "$work/dst" && find . -path ./.versions -prune -o -type f ! -name .backup-manifest.json -printf '%P\0') > "$work/list"
b3sum_one "$work/dst" "$work/list"
b3sum_one "$work/dst" "$work/list"; b3=$T

# Restore of everything into an empty folder, beside cp -a of the backup
# folder; both start with earlier writes on the disk.
sync
run_timed cp -a "$work/dst" "$work/cp-restore"; cp_restore=$T
rm -rf "$work/cp-restore"
sync
run_timed bash -c 'cp -a "$1/dst" "$1/cp-restore" && sync' _ "$work"; cp_restore_sync=$T
rm -rf "$work/cp-restore"
sync
run_timed "$invoker" start_restore "{\"jobId\":\"$id\",\"restoreTo\":\"$work/restored\",\"conflictResolution\":\"overwrite_all\"}"
# (The ransomware canary is the program's own and is not restored.)
check_restore "$files"
t_restore=$T; m_restore=$M
n=$(find "$work/restored" -type f | wc -l)
[ "$n" = "$files" ] || { echo "the restore wrote $n files, not $files" >&2; exit 1; }

# A first backup onto an exFAT drive through its FUSE driver, where every
# fsync is a flush of the whole device, beside cp -r (exFAT keeps no owners)
# then sync onto the same drive.
if (( exfat_files > 0 )); then
  echo "generating $exfat_files files for exFAT ..." >&2
  python3 "$dataset" "$work/exsrc" --files "$exfat_files" --mib $(( mib * exfat_files / files + 1 )) >/dev/null
  warm_cache "$work/exsrc"
  truncate -s 2G "$work/exfat.img"
  mkfs.exfat -c 4096 "$work/exfat.img" >/dev/null
  exfat_loop=$(losetup -f --show "$work/exfat.img")
  mkdir -p "$work/exfat"
  mount.exfat-fuse "$exfat_loop" "$work/exfat" >/dev/null 2>&1
  sync
  run_timed bash -c 'cp -r --preserve=mode,timestamps "$1/exsrc" "$1/exfat/cp" && sync' _ "$work"; ex_cp=$T
  rm -rf "$work/exfat/cp"
  sync
  run_timed "$invoker" create_job "{\"name\":\"exfat\",\"sourcePath\":\"$work/exsrc\",\"destinationPath\":\"$work/exfat/Backups\"}"
  check_answer
  exjob=$(python3 -c 'import json,sys; j=json.load(sys.stdin)["ok"]; j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' < "$work/run.out")
  exid=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["job"]["id"])' "$exjob")
  run_timed "$invoker" update_job "$exjob"; check_answer
  run_timed "$invoker" start_backup "{\"jobId\":\"$exid\",\"backupType\":\"auto\"}"
  check_backup "$exfat_files"
  t_exfat=$T; m_exfat=$M
fi

echo "$files files, $mib MiB; warm page cache; every run checked (status success, all files copied or verified)"
echo "threads: MossGrove $threads workers (backup and verification); rsync 1; cp 1; b3sum 1 (one process over all files)"
printf '%-32s %9s %9s %10s\n' "" "seconds" "ratio" "peak MiB"
printf '%-32s %9s\n' "cp -a, first copy" "$cp_first"
printf '%-32s %9s\n' "rsync -a, first copy" "$rs_first"
printf '%-32s %9s\n' "rsync -a, then sync -f" "$rs_durable"
printf '%-32s %9s %9s %10s\n' "backup, first run" "$t_first" "$(ratio "$t_first" "$rs_first")" "$m_first"
printf '%-32s %9s\n' "rsync -a, nothing changed" "$rs_none"
printf '%-32s %9s %9s %10s\n' "backup, nothing changed" "$t_none" "$(ratio "$t_none" "$rs_none")" "$m_none"
printf '%-32s %9s\n' "rsync -a, $changed files changed" "$rs_some"
printf '%-32s %9s %9s %10s\n' "backup, $changed files changed" "$t_some" "$(ratio "$t_some" "$rs_some")" "$m_some"
printf '%-32s %9s\n' "cp -a, then sync" "$cp_first_sync"
printf '%-32s %9s %9s\n' "backup, first run, vs cp -a" "$t_first" "$(ratio "$t_first" "$cp_first")"
printf '%-32s %9s %9s\n' "backup, first, vs cp -a; sync" "$t_first" "$(ratio "$t_first" "$cp_first_sync")"
printf '%-32s %9s\n' "b3sum, one process, 1 thread" "$b3"
printf '%-32s %9s %9s %10s\n' "verify_backup, $threads threads" "$t_verify" "$(ratio "$t_verify" "$b3")" "$m_verify"
printf '%-32s %9s\n' "cp -a of the backup folder" "$cp_restore"
printf '%-32s %9s\n' "cp -a of the backup, then sync" "$cp_restore_sync"
printf '%-32s %9s %9s %10s\n' "restore everything, vs cp -a" "$t_restore" "$(ratio "$t_restore" "$cp_restore")" "$m_restore"
printf '%-32s %9s %9s\n' "restore, vs cp -a; sync" "$t_restore" "$(ratio "$t_restore" "$cp_restore_sync")"
if (( exfat_files > 0 )); then
  printf '%-32s %9s\n' "exFAT: cp -r --preserve; sync" "$ex_cp"
  printf '%-32s %9s %9s %10s\n' "exFAT: backup, $exfat_files files" "$t_exfat" "$(ratio "$t_exfat" "$ex_cp")" "$m_exfat"
fi
echo "targets: first <= 0.50 x cp -a; sync; unchanged <= 0.25 x rsync; 1% changed <= 0.25 x rsync; restore <= 0.50 x cp -a; sync; verify <= 0.50 x b3sum; exFAT first <= 1.00 x cp -r; sync; peak < 64 MiB"
