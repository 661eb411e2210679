#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core, driving Debian's
# Chromium; no browser is downloaded) from tests/e2e/package-lock.json.
# Quick when they are already there.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e"
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ "$stamp" -nt "$dir/package-lock.json" ]; then
  exit 0
fi
cd "$dir"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
