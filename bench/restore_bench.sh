#!/usr/bin/env bash
# Restore and verification beside the tools users would pick instead, on one
# generated tree under /tmp, everything on one file system and read from a warm
# page cache:
#   restore of the whole backup into an empty folder
#       vs  cp -a of the backup folder, restic restore, borg extract
#   verification of the backup
#       vs  b3sum over the same files, on as many threads as the verification
#           uses (single-threaded b3sum processes side by side, 64 files each),
#           and for scale one single-threaded b3sum process over them all
# The program runs through its real commands (mossgrove-invoke start_restore,
# verify_backup) on a backup made by its own backup run. Every contender runs
# once a round; ratios are taken within a round, since the machine may be
# shared. Peak memory is the maximum resident set /usr/bin/time reports.
#
# Usage: bench/restore_bench.sh [--files N] [--mib M] [--rounds R]
#   defaults: 200000 files, 400 MiB, 2 rounds. Builds build-rel (Release);
#   BUILD=dir uses another Release build. restic and borg are installed by
#   `scripts/install-deps.sh --bench`; without them their rows are skipped.
# Targets: restore <= 0.7 x cp -a and <= 0.5 x restic restore with peak memory
# under 100 MiB at 200 000 files; <= 0.8 x cp -a at 20 000 files / 1 GiB;
# verification <= 1.0 x b3sum on the same number of threads.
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

# The verification hashes on one thread per hardware thread, at most 8.
threads=$(nproc)
(( threads > 8 )) && threads=8

# Runs a command with its output dropped; prints "seconds peak-MiB".
measure() {
  if ! /usr/bin/time -o "$work/time" -f "%e %M" "$@" >/dev/null 2>"$work/stderr"; then
    echo "failed: $*" >&2
    tail -5 "$work/stderr" >&2
    exit 1
  fi
  awk '{ printf "%s %d\n", $1, $2 / 1024 }' "$work/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# A fresh empty folder to restore into, with earlier writes flushed so that
# their write-back does not fall into the next measurement.
fresh_out() { rm -rf "$out"; mkdir -p "$out"; sync; }
count_files() { find "$1" -type f ! -name .backup-manifest.json ! -path '*/.versions/*' | wc -l; }

echo "== generating $files files, $mib MiB"
python3 "$dataset" "$work/src" --files "$files" --mib "$mib" >/dev/null

echo "== backing up with MossGrove (plain copies, no exclusions)"
"$invoker" toggle_ransomware_protection '{"enabled":false}' >/dev/null 2>&1
job=$("$invoker" create_job "{\"name\":\"bench\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/backup\"}" 2>/dev/null |
      python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))')
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
"$invoker" update_job "$job" >/dev/null 2>&1
measure "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}" >/dev/null
[ "$(count_files "$work/backup")" = "$files" ] || { echo "the backup holds $(count_files "$work/backup") files, not $files" >&2; exit 1; }

have_restic=0
have_borg=0
if command -v restic >/dev/null; then
  have_restic=1
  export RESTIC_REPOSITORY="$work/restic" RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
  echo "== backing up with restic"
  restic init -q >/dev/null
  restic backup -q "$work/src" >/dev/null
else
  echo "restic is not installed (scripts/install-deps.sh --bench): its rows are skipped"
fi
if command -v borg >/dev/null; then
  have_borg=1
  export BORG_REPO="$work/borg" BORG_BASE_DIR="$work/borg-base" BORG_PASSPHRASE="" \
         BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
  echo "== backing up with borg"
  borg init -e none >/dev/null 2>&1
  (cd "$work/src" && borg create ::bench . >/dev/null 2>&1)
else
  echo "borg is not installed (scripts/install-deps.sh --bench): its rows are skipped"
fi

# Everything every contender reads comes from the page cache.
find "$work/backup" "$work/restic" "$work/borg" -type f -print0 2>/dev/null | xargs -0 cat >/dev/null
(cd "$work/backup" && find . -type f ! -name .backup-manifest.json ! -path './.versions/*' -print0) > "$work/list"

row() { printf '  %-40s %8s s %6s MiB   %s\n' "$1" "$2" "$3" "${4:-}"; }
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds, $files files / $mib MiB, $threads threads; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  fresh_out
  read -r ours ours_mem < <(measure "$invoker" start_restore "{\"jobId\":\"$id\",\"restoreTo\":\"$out\",\"conflictResolution\":\"overwrite_all\"}")
  restored=$(count_files "$out")
  [ "$restored" = "$files" ] || { echo "the restore wrote $restored files, not $files" >&2; exit 1; }
  rm -rf "$out"; sync
  read -r cp_t cp_mem < <(measure cp -a "$work/backup" "$out")
  row "MossGrove restore" "$ours" "$ours_mem"
  row "cp -a from the backup" "$cp_t" "$cp_mem" "restore / cp -a:   $(ratio "$ours" "$cp_t")"
  if [ "$have_restic" = 1 ]; then
    fresh_out
    read -r restic_t restic_mem < <(measure restic restore latest --target "$out")
    row "restic restore" "$restic_t" "$restic_mem" "restore / restic:  $(ratio "$ours" "$restic_t")"
  fi
  if [ "$have_borg" = 1 ]; then
    fresh_out
    read -r borg_t borg_mem < <(cd "$out" && measure borg extract ::bench)
    row "borg extract" "$borg_t" "$borg_mem" "restore / borg:    $(ratio "$ours" "$borg_t")"
  fi
  rm -rf "$out"; sync
  read -r ver ver_mem < <(measure "$invoker" verify_backup "{\"jobId\":\"$id\"}")
  read -r b3 b3_mem < <(measure bash -c 'cd "$1" && xargs -0 -P "$2" -n 64 b3sum --num-threads 1 < "$3"' \
                          b3sum "$work/backup" "$threads" "$work/list")
  # One b3sum process over every file, for scale: the processes above pay a
  # start each 64 files, which weighs on trees of small files.
  read -r b3one b3one_mem < <(measure bash -c 'cd "$1" && xargs -0 b3sum --num-threads 1 < "$2"' \
                                b3sum "$work/backup" "$work/list")
  row "MossGrove verification" "$ver" "$ver_mem"
  row "b3sum, $threads at a time" "$b3" "$b3_mem" "verify / b3sum:    $(ratio "$ver" "$b3")"
  row "b3sum, one process, one thread" "$b3one" "$b3one_mem" "verify / b3sum:    $(ratio "$ver" "$b3one")"
done
