#!/usr/bin/env bash
# The backup run against its peer tools, on one generated tree under /tmp
# (20 000 files, 1 GiB), all on the same file system, warm page cache:
#   first backup            vs  rsync -a and cp -a of the same tree
#   run with nothing changed vs  rsync -a with nothing changed
# each with ransomware protection on and off and no exclusion patterns, and the
# peak memory of the runs. The program copies and hashes on one worker per
# hardware thread (at most 8); rsync and cp copy on one thread; the figures
# say so beside them. Every timed run is checked (its status, the files it
# copied); a failed or partial run stops the benchmark.
# Targets: first backup no slower than rsync -a; nothing changed at most half
# of rsync's time; peak memory under 100 MiB.
# Usage: bench/backup_bench.sh   (builds build-rel; BUILD=dir to use another
# Release build; FILES and MIB change the tree's size)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}
files=${FILES:-20000}
mib=${MIB:-1024}
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target mossgrove-invoke >/dev/null
invoker="$build/mossgrove-invoke"

work=$(mktemp -d /tmp/mossgrove-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
. "$root/bench/bench_lib.sh"
threads=$(program_threads)

python3 "$dataset" "$work/src" --files "$files" --mib "$mib" >/dev/null
# Warm the page cache once, so every contender reads from memory. The runs
# are of the type "auto", which reports a ransomware warning without waiting.
warm_cache "$work/src"

run_timed rsync -a "$work/src/" "$work/rsync/"; rs_first=$T
run_timed rsync -a "$work/src/" "$work/rsync/"; rs_none=$T
run_timed cp -a "$work/src" "$work/cp"; cp_first=$T
for copy in rsync cp; do
  n=$(find "$work/$copy" -type f | wc -l)
  [ "$n" = "$files" ] || { echo "$copy copied $n files, not $files" >&2; exit 1; }
done
rm -rf "$work/rsync" "$work/cp"

declare -A first none mem
for protection in off on; do
  flag=$([ "$protection" = on ] && echo true || echo false)
  run_timed "$invoker" toggle_ransomware_protection "{\"enabled\":$flag}"; check_answer
  run_timed "$invoker" create_job "{\"name\":\"bench-$protection\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/dst-$protection\"}"
  check_answer
  job=$(python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))' < "$work/run.out")
  id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
  # No exclusion patterns: the run copies every file, as rsync and cp do (a
  # new job's default patterns would leave some of the generated files out).
  job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
  run_timed "$invoker" update_job "$job"; check_answer
  run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
  check_backup "$files"
  first[$protection]=$T; m1=$M
  run_timed "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}"
  # Ransomware protection puts its canary file into the source during the
  # first run; the next run copies it (and only it).
  canary=$(( $(find "$work/src" -type f | wc -l) - files ))
  check_backup "$canary" "$files"
  none[$protection]=$T; m2=$M
  mem[$protection]=$(( m1 > m2 ? m1 : m2 ))
  rm -rf "$work/dst-$protection"
done

echo "$files files, $mib MiB; warm page cache; every run checked (status success, all files copied)"
echo "threads: MossGrove $threads copy/hash workers; rsync 1; cp 1"
printf '%-34s %8s %8s\n' "" "seconds" "vs rsync"
printf '%-34s %8s\n' "cp -a, first copy (1 thread)" "$cp_first"
printf '%-34s %8s\n' "rsync -a, first copy (1 thread)" "$rs_first"
printf '%-34s %8s %8s\n' "backup, first run, protection off" "${first[off]}" "$(ratio "${first[off]}" "$rs_first")"
printf '%-34s %8s %8s\n' "backup, first run, protection on" "${first[on]}" "$(ratio "${first[on]}" "$rs_first")"
printf '%-34s %8s\n' "rsync -a, nothing changed" "$rs_none"
printf '%-34s %8s %8s\n' "backup, unchanged, protection off" "${none[off]}" "$(ratio "${none[off]}" "$rs_none")"
printf '%-34s %8s %8s\n' "backup, unchanged, protection on" "${none[on]}" "$(ratio "${none[on]}" "$rs_none")"
echo "peak memory: ${mem[off]} MiB (protection off), ${mem[on]} MiB (protection on)"
echo "targets: first run <= 1.00 x rsync; unchanged <= 0.50 x rsync; peak < 100 MiB"
