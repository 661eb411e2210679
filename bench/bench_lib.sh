# Shared by the benchmark scripts (sourced; they set `work` first). Every
# timed run is checked: a command that fails, or a run of the program that
# did not do all it was asked, stops the benchmark with its error instead of
# printing a time.

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The workers the program uses for file work (copy, hash, restore,
# verification): one per hardware thread, at most 8.
program_threads() {
  local t
  t=$(nproc)
  (( t > 8 )) && t=8
  echo "$t"
}

# Runs a command with its output kept in $work/run.out and $work/run.err; sets T
# (seconds) and M (peak resident MiB). A failing command ends the benchmark.
run_timed() {
  if ! /usr/bin/time -o "$work/time" -f "%e %M" "$@" >"$work/run.out" 2>"$work/run.err"; then
    echo "failed: $*" >&2
    tail -n 5 "$work/run.out" "$work/run.err" >&2
    exit 1
  fi
  read -r T M < "$work/time"
  M=$(( M / 1024 ))
}

# The same in another folder.
run_timed_in() {
  local dir=$1
  shift
  pushd "$dir" >/dev/null
  run_timed "$@"
  popd >/dev/null
}

# Checks what the last run_timed of mossgrove-invoke gave: an "ok" answer and,
# for a backup or a restore, its end event with status "success" and the
# count asked for.
#   check_answer                         any successful answer
#   check_backup COPIED [SKIPPED]        backup-complete: success, COPIED files copied (and SKIPPED skipped)
#   check_restore RESTORED               restore-complete: success, RESTORED files restored
#   check_verification TOTAL             verify_backup: TOTAL files, all OK
check_json() {
  if ! python3 - "$work/run.out" "$work/run.err" "$@" <<'EOF'
import json, sys
out, err, kind, *want = sys.argv[1:]
answer = None
for line in open(out, encoding="utf-8", errors="replace"):
    if line.startswith("{"):
        answer = json.loads(line)
if not isinstance(answer, dict) or "ok" not in answer:
    sys.exit(f"the program answered {answer}")
def last_event(name):
    found = None
    for line in open(err, encoding="utf-8", errors="replace"):
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if isinstance(message, dict) and message.get("event") == name:
            found = message.get("payload")
    if found is None:
        sys.exit(f"no {name} event")
    return found
def expect(payload, pairs):
    for key, value in pairs:
        if payload.get(key) != value:
            sys.exit(f"{key} is {payload.get(key)!r}, not {value!r}: {json.dumps(payload)[:400]}")
if kind == "backup":
    pairs = [("status", "success"), ("errorsCount", 0), ("filesCopied", int(want[0]))]
    if len(want) > 1:
        pairs.append(("filesSkipped", int(want[1])))
    expect(last_event("backup-complete"), pairs)
elif kind == "restore":
    expect(last_event("restore-complete"), [("status", "success"), ("errorsCount", 0), ("filesRestored", int(want[0]))])
elif kind == "verification":
    total = int(want[0])
    expect(answer["ok"], [("total", total), ("verifiedOk", total), ("mismatched", 0), ("missing", 0)])
EOF
  then
    echo "the run's answer is not what was asked (above); stopping" >&2
    exit 1
  fi
}
check_answer() { check_json answer; }
check_backup() { check_json backup "$@"; }
check_restore() { check_json restore "$@"; }
check_verification() { check_json verification "$@"; }

# One b3sum process, on one thread, over every file of the NUL-separated list
# (paths relative to DIR): the hashing yardstick. The argument list is as
# long as the kernel allows (a larger stack limit raises it); a list too long
# for one process stops the benchmark. Checks b3sum printed a hash per file.
# Sets T and M as run_timed.
b3sum_one() {
  local dir=$1 list=$2 count
  count=$(tr -cd '\0' < "$list" | wc -c)
  run_timed_in "$dir" bash -c 'ulimit -s unlimited 2>/dev/null || true
    mapfile -d "" files < "$1"
    exec b3sum --num-threads 1 --no-mmap -- "${files[@]}"' b3sum "$list"
  local hashed
  hashed=$(wc -l < "$work/run.out")
  if [ "$hashed" != "$count" ]; then
    echo "b3sum hashed $hashed files, not $count" >&2
    exit 1
  fi
}

# Brings every file under the given folders (those that exist) into the page cache.
warm_cache() {
  local dirs=() d
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  [ ${#dirs[@]} -gt 0 ] || return 0
  find "${dirs[@]}" -type f -print0 | xargs -0 -r cat >/dev/null
}
