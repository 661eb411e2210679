#!/usr/bin/env bash
# The backup run against its peer tools, on one generated tree under /tmp
# (20 000 files, 1 GiB), all on the same file system:
#   first backup            vs  rsync -a and cp -a of the same tree
#   run with nothing changed vs  rsync -a with nothing changed
# each with ransomware protection on and off and no exclusion patterns, and the
# peak memory of the runs.
# Targets: first backup no slower than rsync -a; nothing changed at most half
# of rsync's time; peak memory under 100 MiB.
# Usage: bench/backup_bench.sh   (builds build-rel; BUILD=dir to use another Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-rel}
dataset=${DATASET:-$root/bench/make_dataset.py}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target mossgrove-invoke >/dev/null
invoker="$build/mossgrove-invoke"

work=$(mktemp -d /tmp/mossgrove-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

python3 "$dataset" "$work/src" --files 20000 --mib 1024 >/dev/null
# Warm the page cache once, so every contender reads from memory. The runs
# are of the type "auto", which reports a ransomware warning without waiting.
find "$work/src" -type f -print0 | xargs -0 cat >/dev/null

timed() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); elapsed "$t0" "$t1"; }

rs_first=$(timed rsync -a "$work/src/" "$work/rsync/")
rs_none=$(timed rsync -a "$work/src/" "$work/rsync/")
cp_first=$(timed cp -a "$work/src" "$work/cp")
rm -rf "$work/rsync" "$work/cp"

# One backup run through the command surface; prints "seconds peak-KiB".
backup() {
  local id=$1
  # The invoker's answer goes to /dev/null; /usr/bin/time writes its line last
  # on standard error, after the run's events.
  /usr/bin/time -f "TIME %e %M" "$invoker" start_backup "{\"jobId\":\"$id\",\"backupType\":\"auto\"}" \
    2>&1 >/dev/null | awk '/^TIME/ { print $2, $3 }'
}

declare -A first none mem
for protection in off on; do
  flag=$([ "$protection" = on ] && echo true || echo false)
  "$invoker" toggle_ransomware_protection "{\"enabled\":$flag}" >/dev/null 2>&1
  job=$("$invoker" create_job "{\"name\":\"bench-$protection\",\"sourcePath\":\"$work/src\",\"destinationPath\":\"$work/dst-$protection\"}" 2>/dev/null \
        | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["ok"]))')
  id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$job")
  # No exclusion patterns: the run copies every file, as rsync and cp do (a
  # new job's default patterns would leave some of the generated files out).
  job=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); j["exclusion_patterns"]=[]; print(json.dumps({"job": j}))' "$job")
  "$invoker" update_job "$job" >/dev/null 2>&1
  read -r t1 m1 < <(backup "$id")
  read -r t2 m2 < <(backup "$id")
  first[$protection]=$t1
  none[$protection]=$t2
  mem[$protection]=$(( (m1 > m2 ? m1 : m2) / 1024 ))
  rm -rf "$work/dst-$protection"
done

printf '%-34s %8s %8s\n' "" "seconds" "vs rsync"
printf '%-34s %8s\n' "cp -a, first copy" "$cp_first"
printf '%-34s %8s\n' "rsync -a, first copy" "$rs_first"
printf '%-34s %8s %8s\n' "backup, first run, protection off" "${first[off]}" "$(ratio "${first[off]}" "$rs_first")"
printf '%-34s %8s %8s\n' "backup, first run, protection on" "${first[on]}" "$(ratio "${first[on]}" "$rs_first")"
printf '%-34s %8s\n' "rsync -a, nothing changed" "$rs_none"
printf '%-34s %8s %8s\n' "backup, unchanged, protection off" "${none[off]}" "$(ratio "${none[off]}" "$rs_none")"
printf '%-34s %8s %8s\n' "backup, unchanged, protection on" "${none[on]}" "$(ratio "${none[on]}" "$rs_none")"
echo "peak memory: ${mem[off]} MiB (protection off), ${mem[on]} MiB (protection on)"
echo "targets: first run <= 1.00 x rsync; unchanged <= 0.50 x rsync; peak < 100 MiB"
