#!/usr/bin/env bash
# Times the window's start, from creating the program's process to the job
# list on the screen, over a fresh data folder of START_JOBS jobs (1000) and
# START_RECORDS history records (1000) each round (never the user's own: HOME
# and XDG_CONFIG_HOME point into a temporary folder). Each round runs on a
# session bus and a virtual display of its own, driven through WebKitWebDriver.
#   bench/start_bench.sh [BINARY] [ROUNDS]      (default build/mossgrove, 5)
# Prints each round's milestones (ms after the process was created) and their
# medians, then each command of the first load timed once more in the page.
# Needs xvfb-run, dbus-run-session, WebKitWebDriver, node, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-build/mossgrove}")
rounds=${2:-5}
jobs=${START_JOBS:-1000}
records=${START_RECORDS:-1000}
[ -x "$binary" ] || { echo "no program at $binary (make build first)" >&2; exit 1; }
for tool in xvfb-run dbus-run-session WebKitWebDriver node python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/install-deps.sh --test)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/start-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "program: $binary"
echo "data folder: $jobs jobs, $records history records; $(uptime | sed 's/.*load/load/')"
echo "warm page cache: each round's data folder is written just before the program starts"
for ((i = 1; i <= rounds; i++)); do
  home="$work/round-$i"
  mkdir -p "$home/config"
  python3 "$here/make_start_data.py" "$home/config/MossGrove" --jobs "$jobs" --records "$records"
  # The session's own chatter (bus activations, the accessibility bus) is
  # left out; the program's messages and the driver's errors are not.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" \
    node "$here/start_bench.mjs" "$binary" "$home" "$jobs" \
    2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2) | grep '^{' | tee -a "$work/rounds.jsonl"
  rm -rf "$home"
done
node -e '
  const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
  const median = (v) => { v = [...v].sort((a, b) => a - b); const m = v.length >> 1; return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2; };
  const values = (n) => rows.map((r) => r[n]).filter((x) => x !== undefined);
  const line = (n) => "  " + n.padEnd(34) + String(median(values(n))).padStart(7) +
    "   (" + Math.min(...values(n)) + "-" + Math.max(...values(n)) + ")";
  const names = [...new Set(rows.flatMap(Object.keys))].filter((n) => n !== "load");
  const steps = names.filter((n) => !n.startsWith("cmd ")).sort((a, b) => median(values(a)) - median(values(b)));
  console.log("median over " + rows.length + " rounds, ms after the process was created (range):");
  steps.forEach((n) => console.log(line(n)));
  console.log("each command once more after the start, ms from the call to the answer in the page:");
  names.filter((n) => n.startsWith("cmd ")).forEach((n) => console.log(line(n)));
  console.log("load average during the rounds: " + rows.map((r) => r.load).join(", "));
  console.log("start to job list on the screen: median " + median(values("job-list-painted")) + " ms; " +
              "with each job\x27s last run: " + median(values("history-painted")) + " ms");
' "$work/rounds.jsonl"
