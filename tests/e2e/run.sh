#!/usr/bin/env bash
# Runs every browser test (tests/e2e/*.test.mjs and *.test.js) with node's test runner
# against the test host given as the first argument.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
serve=${1:?usage: run.sh PATH-TO-mossgrove-serve}
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "run.sh: tests/e2e/node_modules is missing; run scripts/install-e2e.sh" >&2
  exit 1
fi
export MOSSGROVE_SERVE=$(realpath "$serve")
cd "$here"
shopt -s nullglob
files=(*.test.mjs *.test.js)
if [ ${#files[@]} -eq 0 ]; then
  echo "run.sh: no test files" >&2
  exit 1
fi
exec node --test "${files[@]}"
