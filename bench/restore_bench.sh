#!/usr/bin/env bash
# Restore and verification beside the tools users would pick instead, on one
# generated tree under /tmp, everything on one file system and read from a warm
# page cache:
#   restore of the whole backup into an empty folder
#       vs  cp -a of the backup folder, restic restore, borg extract
#   verification of the backup
#       vs  one b3sum process on one thread over the same files
# The program runs through its real commands (mossgrove-invoke start_restore,
# verify_backup) on a backup made by its own backup run: plain copies, neither
# compressed nor encrypted. The peers keep their usual repositories, which
# are not plain copies: restic's is encrypted (AES-256, its only form) and
# deduplicated with compression "auto"; borg's is deduplicated and compressed
# with lz4 (its default) and not encrypted (-e none); their figures carry that
# beside them. Every contender runs once a round; ratios are taken within a
# round, since the machine may be shared. Every timed run is checked (status,
# files restored or verified); a failed or partial one stops the benchmark.
# Peak memory is the maximum resident set /usr/bin/time reports. The program
# restores and verifies on one worker per hardware thread (at most 8); cp,
# restic's restore as configured and b3sum are printed with theirs.
#
# Usage: bench/restore_bench.sh [--files N] [--mib M] [--rounds R]
#   defaults: 200000 files, 400 MiB, 2 rounds. Builds build-rel (Release);
#   BUILD=dir uses another Release build. restic and borg are installed by
#   `scripts/install-deps.sh --bench`; without them their rows are skipped.
# Targets: restore <= 0.7 x cp -a and <= 0.5 x restic restore with peak memory
# under 100 MiB at 200 000 files; <= 0.8 x cp -a at 20 000 files / 1 GiB;
# verification <= 1.0 x b3sum.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}
files=200000
mib=400
rounds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: restore_bench.sh [--files N] [--mib M] [--rounds R]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target mossgrove-invoke >/dev/null
invoker="$build/mossgrove-invoke"

work=$(mktemp -d /tmp/mossgrove-restore-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
out="$work/out"
. "$root/bench/bench_lib.sh"
threads=$(program_threads)

# A fresh empty folder to restore into, with earlier writes flushed so that
# their write-back does not fall into the next measurement.
fresh_out() { rm -rf "$out"; mkdir -p "$out"; sync; }
count_files() { find "$1" -type f ! -name .backup-manifest.json ! -path '*/.versions/*' | wc -l; }
expect_files() {
  local n
  n=$(count_files "$1")
  [ "$n" = "$files" ] || { echo "$2 left $n files, not $files" >&2; exit 1; }
}

echo "== generating $files files, $mib MiB"
python3 "$dataset" "$work/src" --files "$files" --mib "$mib" >/dev/null

echo "== backing up with MossGrove (plain copies, no exclusions)"
run_timed "$invoker" toggle_ransomware_protection '{"enabled":false}'; check_answer
run_timed "$invoker" create_job "{\"name\":\"bench\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/backup\"}"
check_answer
job=$(python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))' < "$work/run.out")
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
run_timed "$invoker" update_job "$job"; check_answer
run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
check_backup "$files"
expect_files "$work/backup" "the backup"

have_restic=0
have_borg=0
restic_config="encrypted AES-256, deduplicated, compression auto"
borg_config="not encrypted (-e none), deduplicated, lz4-compressed"
if command -v restic >/dev/null; then
  have_restic=1
  export RESTIC_REPOSITORY="$work/restic" RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
  echo "== backing up with restic ($restic_config)"
  run_timed restic init -q
  run_timed restic backup -q "$work/src"
  restic_threads="restic's own (GOMAXPROCS $(nproc))"
else
  echo "restic is not installed (scripts/install-deps.sh --bench): its rows are skipped"
fi
if command -v borg >/dev/null; then
  have_borg=1
  export BORG_REPO="$work/borg" BORG_BASE_DIR="$work/borg-base" BORG_PASSPHRASE="" \
         BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
  echo "== backing up with borg ($borg_config)"
  run_timed borg init -e none
  run_timed_in "$work/src" borg create --compression lz4 ::bench .
else
  echo "borg is not installed (scripts/install-deps.sh --bench): its rows are skipped"
fi

# Everything every contender reads comes from the page cache.
warm_cache "$work/backup" "$work/restic" "$work/borg"
(cd "$work/backup" && find . -type f ! -name .backup-manifest.json ! -path './.versions/*' -printf '%P\0') > "$work/list"

peers="cp -a 1; b3sum 1 (one process over all files)"
[ "$have_borg" = 1 ] && peers+="; borg 1"
[ "$have_restic" = 1 ] && peers+="; restic: $restic_threads"
echo "warm page cache; threads: MossGrove $threads workers (restore and verification); $peers"
row() { printf '  %-52s %8s s %6s MiB   %s\n' "$1" "$2" "$3" "${4:-}"; }
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds, $files files / $mib MiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  fresh_out
  run_timed "$invoker" start_restore "{\"jobId\":\"$id\",\"restoreTo\":\"$out\",\"conflictResolution\":\"overwrite_all\"}"
  check_restore "$files"
  ours=$T; ours_mem=$M
  expect_files "$out" "the restore"
  rm -rf "$out"; sync
  run_timed cp -a "$work/backup" "$out"; cp_t=$T; cp_mem=$M
  expect_files "$out" "cp -a"
  row "MossGrove restore (plain copies, $threads threads)" "$ours" "$ours_mem"
  row "cp -a from the backup (1 thread)" "$cp_t" "$cp_mem" "restore / cp -a:   $(ratio "$ours" "$cp_t")"
  if [ "$have_restic" = 1 ]; then
    fresh_out
    run_timed restic restore latest --target "$out"; restic_t=$T; restic_mem=$M
    expect_files "$out" "restic restore"
    row "restic restore ($restic_config)" "$restic_t" "$restic_mem" "restore / restic:  $(ratio "$ours" "$restic_t")"
  fi
  if [ "$have_borg" = 1 ]; then
    fresh_out
    run_timed_in "$out" borg extract ::bench; borg_t=$T; borg_mem=$M
    expect_files "$out" "borg extract"
    row "borg extract ($borg_config)" "$borg_t" "$borg_mem" "restore / borg:    $(ratio "$ours" "$borg_t")"
  fi
  rm -rf "$out"; sync
  run_timed "$invoker" verify_backup "{\"jobId\":\"$id\"}"
  check_verification "$files"
  ver=$T; ver_mem=$M
  b3sum_one "$work/backup" "$work/list"; b3=$T; b3_mem=$M
  row "MossGrove verification ($threads threads)" "$ver" "$ver_mem"
  row "b3sum, one process, 1 thread" "$b3" "$b3_mem" "verify / b3sum:    $(ratio "$ver" "$b3")"
done
